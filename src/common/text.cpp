/*
 * Provides Unicode-aware trimming and lower-casing plus ASCII case helpers. trim_view decodes
 * whole UTF-8 sequences from each end and stops at the first one that is invalid or not
 * White_Space, so invalid bytes survive. to_lower returns through the ASCII path when no byte is
 * 0x80 or above. Otherwise it decodes lossily to UTF-16, lowers the text through ICU and
 * re-encodes it as UTF-8.
 */
#include "common/text.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "common/utf8.h"

namespace mirvek {

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2000:
    case 0x2001:
    case 0x2002:
    case 0x2003:
    case 0x2004:
    case 0x2005:
    case 0x2006:
    case 0x2007:
    case 0x2008:
    case 0x2009:
    case 0x200A:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

std::string_view trim_view(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp = 0;
    const std::size_t n = utf8_sequence_at(text, begin, cp);
    // A result of 0 means an invalid or cut sequence, and that byte stops the trim so it is kept.
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence (at most 4 bytes).
    std::size_t start = end - 1;
    // Walks back over continuation bytes without passing `begin`. For U+3000 (E3 80 80) it stops
    // on E3, three bytes back.
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    char32_t cp = 0;
    const std::size_t n = utf8_sequence_at(text, start, cp);
    // When the sequence found does not end exactly at `end`, the bytes are a stray continuation or
    // invalid, and trimming stops.
    if (n != end - start || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string trim(std::string_view text) { return std::string(trim_view(text)); }

void append_control_escape(std::string& out, char32_t cp) {
  switch (cp) {
    case '\r':
      out += "\\r";
      break;
    case '\n':
      out += "\\n";
      break;
    case 0:
      out += "\\0";
      break;
    default:
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
  }
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  // The sizes are compared first because this std::equal overload reads as many bytes of b as a
  // has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string to_lower(std::string_view text) {
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return ascii_lower(text);
  // Full mapping (e.g. U+0130 becomes two code points) through ICU's root locale.
  std::vector<UChar> src;
  src.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = decode_utf8_at(text, pos);
    // Splits a code point above the BMP into a surrogate pair. For U+1F600, 0xF600 >> 10 gives
    // high 0xD83D, and the low ten bits give 0xDE00.
    if (cp >= 0x10000) {
      src.push_back(static_cast<UChar>(0xD800 + ((cp - 0x10000) >> 10)));
      src.push_back(static_cast<UChar>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      src.push_back(static_cast<UChar>(cp));
    }
  }
  // Starts with three units per input unit plus slack. On overflow, ICU's returned length sizes
  // one retry.
  std::vector<UChar> dst(src.size() * 3 + 8);
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = u_strToLower(dst.data(), static_cast<int32_t>(dst.size()), src.data(),
                           static_cast<int32_t>(src.size()), "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    dst.resize(static_cast<std::size_t>(n) + 1);
    status = U_ZERO_ERROR;
    n = u_strToLower(dst.data(), static_cast<int32_t>(dst.size()), src.data(),
                     static_cast<int32_t>(src.size()), "", &status);
  }
  // Any remaining ICU failure yields an empty string.
  if (U_FAILURE(status)) n = 0;
  std::string out;
  out.reserve(static_cast<std::size_t>(n) + 4);
  for (int32_t i = 0; i < n; ++i) {
    char32_t cp = dst[static_cast<std::size_t>(i)];
    // Joins surrogate pairs back together. A lone surrogate is passed through unjoined.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n) {
      const char32_t lo = dst[static_cast<std::size_t>(i) + 1];
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      }
    }
    append_utf8(out, cp);
  }
  return out;
}

}  // namespace mirvek
