#include "common/utf8.h"

#include "common/simd.h"
#include "common/text.h"

namespace mirvek {

namespace {

// Length of the maximal valid prefix of a sequence starting at pos (0 when the lead byte is invalid),
// and whether the whole sequence is complete and valid. Follows the Unicode "maximal subpart" rule.
std::size_t scan(std::string_view s, std::size_t pos, bool& complete) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  complete = false;
  if (b0 < 0x80) {
    complete = true;
    return 1;
  }
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (pos + i >= s.size()) return i;
    const auto b = static_cast<unsigned char>(s[pos + i]);
    const unsigned char l = (i == 1) ? lo : 0x80;
    const unsigned char h = (i == 1) ? hi : 0xBF;
    if (b < l || b > h) return i;
  }
  complete = true;
  return i;
}

}  // namespace

std::size_t ascii_prefix_length(std::string_view bytes) {
  std::size_t i = 0;
  for (; i + simd::kBlockBytes <= bytes.size(); i += simd::kBlockBytes) {
    if (const simd::Mask high = simd::high_bit(simd::load(bytes.data() + i)); high != 0) {
      return i + simd::first_of(high);
    }
  }
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  return i;
}

bool is_valid_utf8(std::string_view bytes) {
  // Mostly ASCII in practice: the run of it up front needs no sequence checks.
  for (std::size_t pos = ascii_prefix_length(bytes); pos < bytes.size();) {
    bool complete = false;
    const std::size_t n = scan(bytes, pos, complete);
    if (!complete) return false;
    pos += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    bool complete = false;
    const std::size_t n = scan(bytes, pos, complete);
    if (complete) {
      out.append(bytes.substr(pos, n));
      pos += n;
    } else {
      out.append("\xEF\xBF\xBD");
      pos += n == 0 ? 1 : n;
    }
  }
  return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (unsigned char c : bytes) append_utf8(out, c);
  return out;
}

}  // namespace mirvek
