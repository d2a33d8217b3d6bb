// The JSON writer gives the library's own text, pretty and compact, for any value read from any
// bytes, in key order and in insertion order; and for the bytes themselves as a string and as a
// key (where they need not be UTF-8, which the reader never gives) beside a binary value.
#include <cstdint>
#include <string>
#include <vector>

#include "common/json_read.h"
#include "common/json_write.h"
#include "fuzz_check.h"

namespace {

using mirvek::Json;
using mirvek::OrderedJson;

template <class J>
void check(const J& v) {
  FUZZ_CHECK(mirvek::dump_pretty(v) == v.dump(2, ' ', false, J::error_handler_t::replace));
  FUZZ_CHECK(mirvek::dump_compact(v) == v.dump(-1, ' ', false, J::error_handler_t::replace));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::uint8_t> bytes(data, data + size);
  check(Json::array({text, Json{{text, Json::binary(bytes)}, {"", Json::array({text})}}}));

  const Json v = Json::parse(text, nullptr, false);
  if (v.is_discarded()) return 0;
  check(v);
  check(OrderedJson::parse(text, nullptr, false));
  return 0;
}
