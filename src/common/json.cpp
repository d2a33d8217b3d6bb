#include "common/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>

#include "common/simd.h"
#include "common/utf8.h"

namespace mirvek {

namespace {

// Stops the library's reader from inside its callback; caught below, never leaves this file.
struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace

Result<Json> parse_json(std::string_view text, const JsonLimits& limits) {
  // A set, not a list: an object of many members must not cost a search of all earlier keys each.
  std::set<std::string, std::less<>> keys;
  try {
    return Json::parse(text.begin(), text.end(), [&](int depth, Json::parse_event_t event, Json& parsed) {
      if (depth > limits.max_depth) throw Refused("nesting too deep");
      if (event == Json::parse_event_t::key && depth == 1) {
        const auto& key = parsed.get_ref<const std::string&>();
        // false drops the member: it is read past but never stored.
        if (!limits.top_keys.empty() &&
            std::find(limits.top_keys.begin(), limits.top_keys.end(), key) == limits.top_keys.end())
          return false;
        if (limits.unique_top_keys && !keys.insert(key).second)
          throw Refused(fmt::format("duplicate field `{}`", key));
      }
      return true;
    });
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

std::string dump_compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump_compact(const OrderedJson& v) {
  return v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}
std::string dump_pretty(const Json& v) { return v.dump(2, ' ', false, Json::error_handler_t::replace); }
std::string dump_pretty(const OrderedJson& v) {
  return v.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

namespace {

// A JSON string as the JSON writer gives it (dump with replacement of invalid UTF-8, no ASCII
// escaping): the quote, the backslash and the control characters below U+0020 escaped, the rest as
// it is. Text that is not valid UTF-8 goes through the writer itself, so its replacement rule is
// the writer's own.
// One bit per byte of `b` that a JSON string cannot hold as it is: the quote, the backslash and
// the control characters.
simd::Mask special_mask(const simd::Block& b) {
  return simd::equal(b, '"') | simd::equal(b, '\\') | simd::at_most(b, 0x1F);
}

// True when every byte is printable ASCII other than the quote and the backslash: such a text is
// its own JSON string body, and nearly every text of a record is one.
bool plain_ascii(std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  for (; end - p >= static_cast<std::ptrdiff_t>(simd::kBlockBytes); p += simd::kBlockBytes) {
    const simd::Block b = simd::load(p);
    if ((special_mask(b) | simd::high_bit(b)) != 0) return false;  // high bit: not ASCII
  }
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  if (plain_ascii(s)) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  if (!is_valid_utf8(s)) {
    out += dump_compact(Json(std::string(s)));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

// Sixteen bytes at a time where the machine allows: most of a queue file is the text inside
// strings.
const char* next_json_special(const char* p, const char* end) {
  for (; end - p >= static_cast<std::ptrdiff_t>(simd::kBlockBytes); p += simd::kBlockBytes) {
    if (const simd::Mask mask = special_mask(simd::load(p)); mask != 0) return p + simd::first_of(mask);
  }
  while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
  return p;
}

}  // namespace mirvek
