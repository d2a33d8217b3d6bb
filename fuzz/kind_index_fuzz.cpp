// classify_kind through its word index gives the answer of lower-casing the text and looking for
// each rule's words in turn.
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "parse/kinds.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirvek::parse;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(classify_kind(text) == detail::classify_kind_reference(text));
  return 0;
}
