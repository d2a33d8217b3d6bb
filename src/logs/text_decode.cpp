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

std::string_view decode_text_view(std::string_view bytes, std::string_view encoding, std::string& storage,
                                  bool first) {
  if (first) bytes = without_bom(bytes);
  if (is_valid_utf8(bytes)) return bytes;
  if (forces_utf8(encoding)) {
    storage = utf8_lossy(bytes);
    return storage;
  }
  storage.clear();
  storage.reserve(bytes.size() + bytes.size() / 8);
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t feed = bytes.find('\n', pos);
    const std::size_t end = feed == std::string_view::npos ? bytes.size() : feed + 1;
    const std::string_view line = bytes.substr(pos, end - pos);
    if (is_valid_utf8(line)) {
      storage += line;
    } else {
      append_latin1(storage, line);
    }
    pos = end;
  }
  return storage;
}

bool forces_utf8(std::string_view encoding) { return equals_ascii_nocase(encoding, "utf-8"); }

std::string_view without_bom(std::string_view bytes) {
  if (bytes.starts_with(kUtf8Bom)) bytes.remove_prefix(kUtf8Bom.size());
  return bytes;
}

std::string_view decode_document_view(std::string_view bytes, std::string_view encoding,
                                      std::string& storage) {
  // The whole document is its own single piece.
  return decode_piece_view(bytes, encoding, true, is_valid_utf8(without_bom(bytes)), storage);
}

std::string_view decode_piece_view(std::string_view bytes, std::string_view encoding, bool first,
                                   bool file_is_utf8, std::string& storage) {
  if (first) bytes = without_bom(bytes);
  // An ASCII byte is never part of a longer sequence, so a piece cut after one decodes alone
  // exactly as it does within the file. Valid UTF-8 is its own decoding under every setting (the
  // lossy pass replaces nothing).
  if (file_is_utf8) return bytes;
  if (forces_utf8(encoding)) {
    if (is_valid_utf8(bytes)) return bytes;
    storage = utf8_lossy(bytes);
  } else {
    storage.clear();
    storage.reserve(bytes.size() + bytes.size() / 8);
    append_latin1(storage, bytes);
  }
  return storage;
}

std::size_t line_feed_padding(std::string_view head) {
  using namespace std::string_view_literals;
  if (head.starts_with("\xFF\xFE\x00\x00"sv)) return 3;
  if (head.starts_with("\xFF\xFE"sv)) return 1;
  return 0;
}

std::string_view without_line_feed_padding(std::string_view text, std::size_t padding, bool feed_before) {
  if (padding == 0) return text;
  const std::size_t feed = text.rfind('\n');
  if (feed == std::string_view::npos && !feed_before) return text;
  const std::size_t rest = feed == std::string_view::npos ? 0 : feed + 1;
  if (text.size() - rest != padding) return text;
  if (text.find_first_not_of('\0', rest) != std::string_view::npos) return text;
  return text.substr(0, rest);
}

bool is_blank_line(std::string_view line) {
  // A line opening on a visible ASCII character is not blank; only the rest need the full check.
  if (!line.empty() && line.front() > ' ' && line.front() < '\x7f') return false;
  return trim_view(line).empty();
}

}  // namespace mirvek::logs
