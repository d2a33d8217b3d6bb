// The bounded JSON read on any bytes gives the value or the error text of the library's callback
// reader, whole and in pieces, with the limits picked by the first byte and the piece size by the
// second; the quick check is never sure of text the reader refuses.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json_quick.h"
#include "common/json_read.h"
#include "fuzz_check.h"
#include "support/json_reference.h"

namespace {

using mirvek::Json;
using mirvek::JsonLimits;

using mirvek::testing::callback_parse;

std::string outcome(const mirvek::Result<Json>& r) {
  return r ? "value " + r->dump(-1, ' ', false, Json::error_handler_t::replace) : "error " + r.error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static constexpr std::string_view kNames[] = {"a", "b"};
  const std::uint8_t pick = data[0];
  const JsonLimits limits{.max_depth = pick % 6,
                          .unique_top_keys = (pick & 0x10) != 0,
                          .top_keys = (pick & 0x20) != 0 ? std::span<const std::string_view>(kNames)
                                                         : std::span<const std::string_view>()};
  const std::size_t piece = 1 + data[1] % 8;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

  const std::string want = outcome(callback_parse(text, limits));
  FUZZ_CHECK(outcome(mirvek::parse_json(text, limits)) == want);

  std::size_t at = 0;
  auto pieces = [&]() {
    const std::string_view p = text.substr(std::min(at, text.size()), piece);
    at += p.size();
    return p;
  };
  const mirvek::Status checked = mirvek::check_json(pieces, limits);
  FUZZ_CHECK((checked ? std::string("ok") : "error " + checked.error()) ==
             (want.starts_with("value ") ? "ok" : want));

  at = 0;
  Json elements = Json::array();
  auto streamed =
      mirvek::parse_json_elements(pieces, limits, [&](Json& e) { elements.push_back(std::move(e)); });
  if (streamed && streamed->is_array()) {
    FUZZ_CHECK(streamed->empty());
    streamed = std::move(elements);
  }
  FUZZ_CHECK(outcome(streamed) == want);

  // The quick check is never sure of text the reader refuses (it knows the depth limit only).
  at = 0;
  if (!limits.unique_top_keys && limits.top_keys.empty() && mirvek::surely_json(pieces, limits.max_depth))
    FUZZ_CHECK(want.starts_with("value "));
  return 0;
}
