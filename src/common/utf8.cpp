#include "common/utf8.h"

#include "common/simd.h"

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

std::size_t utf8_sequence_at(std::string_view text, std::size_t pos, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  bool complete = false;
  const std::size_t n = scan(text, pos, complete);
  if (!complete) return 0;
  // scan has checked the lead byte and the ranges: only the payload bits remain to be joined.
  char32_t v = b0 & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < n; ++i) v = (v << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  cp = v;
  return n;
}

char32_t decode_utf8_at(std::string_view text, std::size_t& pos) {
  char32_t cp = 0;
  const std::size_t n = utf8_sequence_at(text, pos, cp);
  if (n == 0) {
    ++pos;
    return 0xFFFD;
  }
  pos += n;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf8_prefix(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) decode_utf8_at(text, pos);
  return std::string(text.substr(0, pos));
}

std::size_t utf8_cut_tail_length(std::string_view bytes) {
  const std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto b = static_cast<unsigned char>(bytes[n - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back for its lead
    const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

void append_latin1(std::string& out, std::string_view bytes) {
  // Written straight into room for the longest result (two bytes each), then cut to what was
  // written: no check of the room per byte, and this loop is the whole cost of a Latin-1 log.
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + bytes.size() * 2, [&](char* data, std::size_t) {
    char* w = data + start;
    for (const char c : bytes) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x80) {
        *w++ = c;
      } else {
        *w++ = static_cast<char>(0xC0 | (b >> 6));
        *w++ = static_cast<char>(0x80 | (b & 0x3F));
      }
    }
    return static_cast<std::size_t>(w - data);
  });
}

}  // namespace mirvek
