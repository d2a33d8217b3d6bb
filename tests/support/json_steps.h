#pragma once
// The work parse_json does on a text, counted in steps: every byte the library reads, every value,
// key and end it hands over and every lookup made for them. The reader is a template on its step
// counter, so the count is made here, with the reader the application runs (json_handler.h), and
// costs the application nothing. Header only.
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include "common/json_handler.h"
#include "common/json_read.h"

namespace mirvek::testing {

// Counts every step.
struct JsonSteps {
  std::uint64_t n = 0;
  void operator()(std::uint64_t k = 1) { n += k; }
};

// A pointer into the text that counts the bytes the library reads through it.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  JsonSteps* steps = nullptr;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    (*steps)();
    return *this;
  }
  bool operator==(const CountingIterator& other) const { return p == other.p; }
};

// The steps of parse_json(text, limits), whether the text reads or not.
inline std::uint64_t parse_json_steps(std::string_view text, const JsonLimits& limits) {
  JsonSteps steps;
  json_detail::Reader<JsonSteps> reader(limits, json_detail::Keep::whole, nullptr, steps);
  try {
    (void)Json::sax_parse(CountingIterator{text.data(), &steps},
                          CountingIterator{text.data() + text.size(), &steps}, &reader);
  } catch (const std::exception&) {
    // Only the memory may throw here; the steps so far still count.
  }
  return steps.n;
}

}  // namespace mirvek::testing
