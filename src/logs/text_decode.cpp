#include "logs/text_decode.h"

#include <algorithm>
#include <cstring>

#include "common/lines.h"
#include "common/text.h"
#include "common/utf8.h"

namespace mirvek::logs {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr char32_t kReplacement = 0xFFFD;

// The byte-order mark's length: a unit's.
std::size_t mark_bytes(TextUnits units) { return units == TextUnits::bytes ? 0 : unit_bytes(units); }

// The code unit whose first byte is `p`.
char32_t unit_at(const unsigned char* p, TextUnits units) {
  switch (units) {
    case TextUnits::utf16le:
      return static_cast<char32_t>(p[0] | (p[1] << 8));
    case TextUnits::utf16be:
      return static_cast<char32_t>((p[0] << 8) | p[1]);
    case TextUnits::utf32le:
      return static_cast<char32_t>(p[0]) | (static_cast<char32_t>(p[1]) << 8) |
             (static_cast<char32_t>(p[2]) << 16) | (static_cast<char32_t>(p[3]) << 24);
    case TextUnits::bytes:
      break;
  }
  return p[0];
}

bool is_high_surrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Writes `cp` as UTF-8 at `out`; the bytes written.
std::size_t put_utf8(char* out, char32_t cp) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// For bytes beginning at a unit's first byte: whether the byte 0A at `at` is a line feed of the
// text, and if so where its unit ends in `end`.
bool line_feed_unit_at(std::string_view bytes, std::size_t at, TextUnits units, std::size_t& end) {
  const std::size_t width = unit_bytes(units);
  // The byte 0A is a UTF-16 big-endian unit's second byte, every other layout's first.
  const std::size_t in_unit = units == TextUnits::utf16be ? 1 : 0;
  if (at < in_unit) return false;
  const std::size_t start = at - in_unit;
  if (start % width != 0 || start + width > bytes.size()) return false;
  for (std::size_t i = start; i < start + width; ++i) {
    if (i != at && bytes[i] != '\0') return false;
  }
  end = start + width;
  return true;
}

}  // namespace

TextUnits text_units_of(std::string_view head) {
  using namespace std::string_view_literals;
  if (head.starts_with("\xFF\xFE\x00\x00"sv)) return TextUnits::utf32le;
  if (head.starts_with("\xFF\xFE"sv)) return TextUnits::utf16le;
  if (head.starts_with("\xFE\xFF"sv)) return TextUnits::utf16be;
  return TextUnits::bytes;
}

std::size_t unit_bytes(TextUnits units) {
  switch (units) {
    case TextUnits::utf16le:
    case TextUnits::utf16be:
      return 2;
    case TextUnits::utf32le:
      return 4;
    case TextUnits::bytes:
      break;
  }
  return 1;
}

void decode_units(std::string& out, std::string_view bytes, TextUnits units) {
  const std::size_t width = unit_bytes(units);
  const std::size_t whole = bytes.size() - bytes.size() % width;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  // At most three UTF-8 bytes per UTF-16 unit (four per surrogate pair), four per UTF-32 unit, and
  // one replacement for a unit cut short.
  const std::size_t most = (width == 2 ? whole / 2 * 3 : whole) + 3;
  const std::size_t had = out.size();
  out.resize_and_overwrite(had + most, [&](char* data, std::size_t) {
    char* w = data + had;
    for (std::size_t i = 0; i < whole; i += width) {
      char32_t cp = unit_at(b + i, units);
      if (cp < 0x80) {
        *w++ = static_cast<char>(cp);
        continue;
      }
      if (units == TextUnits::utf32le) {
        if (cp > 0x10FFFF || is_high_surrogate(cp) || is_low_surrogate(cp)) cp = kReplacement;
      } else if (is_high_surrogate(cp)) {
        const char32_t next = i + 2 * width <= whole ? unit_at(b + i + width, units) : 0;
        if (is_low_surrogate(next)) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (next - 0xDC00);
          i += width;
        } else {
          cp = kReplacement;
        }
      } else if (is_low_surrogate(cp)) {
        cp = kReplacement;
      }
      w += put_utf8(w, cp);
    }
    if (whole != bytes.size()) w += put_utf8(w, kReplacement);
    return static_cast<std::size_t>(w - data);
  });
}

std::string decode_text(std::string_view bytes, std::string_view encoding) {
  std::string storage;
  const std::string_view text = decode_text_view(bytes, encoding, storage);
  if (text.data() == storage.data()) return storage;
  return std::string(text);
}

std::string_view decode_text_view(std::string_view bytes, std::string_view encoding, std::string& storage) {
  return decode_text_view(bytes, encoding, storage, text_units_of(bytes), true);
}

std::string_view decode_text_view(std::string_view bytes, std::string_view encoding, std::string& storage,
                                  TextUnits units, bool first) {
  if (units != TextUnits::bytes) {
    if (first) bytes.remove_prefix(std::min(bytes.size(), mark_bytes(units)));
    storage.clear();
    decode_units(storage, bytes, units);
    return storage;
  }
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
  const TextUnits units = text_units_of(bytes);
  return decode_piece_view(bytes, encoding, true,
                           units == TextUnits::bytes && is_valid_utf8(without_bom(bytes)), storage, units);
}

std::string_view decode_piece_view(std::string_view bytes, std::string_view encoding, bool first,
                                   bool file_is_utf8, std::string& storage, TextUnits units) {
  // A piece cut after an ASCII character holds whole characters only.
  if (units != TextUnits::bytes) return decode_text_view(bytes, encoding, storage, units, first);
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

std::size_t through_last_line_feed(std::string_view bytes, TextUnits units) {
  for (std::size_t to = bytes.size(); to > 0;) {
    const void* feed = ::memrchr(bytes.data(), '\n', to);
    if (feed == nullptr) return 0;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(feed) - bytes.data());
    std::size_t end = at + 1;
    if (units == TextUnits::bytes || line_feed_unit_at(bytes, at, units, end)) return end;
    to = at;
  }
  return 0;
}

std::uint64_t count_line_feeds(std::string_view bytes, TextUnits units) {
  if (units == TextUnits::bytes)
    return static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  std::uint64_t count = 0;
  for_each_line_feed(bytes, [&](std::size_t at) {
    std::size_t end = 0;
    if (line_feed_unit_at(bytes, at, units, end)) ++count;
    return true;
  });
  return count;
}

std::size_t cut_tail_length(std::string_view bytes, TextUnits units) {
  if (units == TextUnits::bytes) return utf8_cut_tail_length(bytes);
  const std::size_t width = unit_bytes(units);
  std::size_t cut = bytes.size() % width;
  // A pair's first half whose second half the bound left out.
  const std::size_t whole = bytes.size() - cut;
  if (width == 2 && whole >= 2 &&
      is_high_surrogate(unit_at(reinterpret_cast<const unsigned char*>(bytes.data()) + whole - 2, units)))
    cut += 2;
  return cut;
}

bool is_blank_line(std::string_view line) {
  // A line opening on a visible ASCII character is not blank; only the rest need the full check.
  if (!line.empty() && line.front() > ' ' && line.front() < '\x7f') return false;
  return trim_view(line).empty();
}

}  // namespace mirvek::logs
