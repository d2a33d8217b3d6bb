#include "logs/text_decode.h"

#include "common/text.h"
#include "common/utf8.h"

namespace mirvek::logs {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

}  // namespace

std::string decode_text(std::string_view bytes, std::string_view encoding) {
  std::string storage;
  const std::string_view text = decode_text_view(bytes, encoding, storage);
  if (text.data() == storage.data()) return storage;
  return std::string(text);
}

std::string_view decode_text_view(std::string_view bytes, std::string_view encoding, std::string& storage) {
  // The whole file is its own single piece.
  return decode_piece_view(bytes, encoding, true, is_valid_utf8(without_bom(bytes)), storage);
}

bool forces_utf8(std::string_view encoding) { return equals_ascii_nocase(encoding, "utf-8"); }

std::string_view without_bom(std::string_view bytes) {
  if (bytes.starts_with(kUtf8Bom)) bytes.remove_prefix(kUtf8Bom.size());
  return bytes;
}

std::string_view decode_piece_view(std::string_view bytes, std::string_view encoding, bool first,
                                   bool file_is_utf8, std::string& storage) {
  if (first) bytes = without_bom(bytes);
  // An ASCII byte (a line feed among them) is never part of a longer sequence, so a piece cut
  // after one decodes alone exactly as it does within the file. Valid UTF-8 is its own decoding under every
  // setting (the lossy pass replaces nothing).
  if (file_is_utf8) return bytes;
  if (forces_utf8(encoding)) {
    if (is_valid_utf8(bytes)) return bytes;
    storage = utf8_lossy(bytes);
  } else {
    storage = latin1_to_utf8(bytes);
  }
  return storage;
}

bool is_blank_line(std::string_view line) {
  // A line opening on a visible ASCII character is not blank; only the rest need the full check.
  if (!line.empty() && line.front() > ' ' && line.front() < '\x7f') return false;
  return trim_view(line).empty();
}

}  // namespace mirvek::logs
