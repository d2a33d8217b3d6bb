// The library's reader over whole text or text in pieces, building through the one handler
// (json_handler.h).
#include "common/json_read.h"

#include <iterator>
#include <stdexcept>
#include <utility>

#include "common/json_handler.h"

namespace mirvek {

namespace {

using json_detail::Keep;
using json_detail::NoSteps;
using json_detail::Reader;

// The pieces as one run of characters, for the library's reader: an input iterator that reads
// on into the next piece when one is used up.
class PieceCursor {
 public:
  explicit PieceCursor(const JsonPieces& pieces) : pieces_(pieces) {}

  bool at_end() {
    while (p_ == end_ && !done_) {
      const std::string_view piece = pieces_();
      if (piece.empty()) {
        done_ = true;
      } else {
        p_ = piece.data();
        end_ = p_ + piece.size();
      }
    }
    return p_ == end_;
  }
  const char& get() const { return *p_; }
  void advance() { ++p_; }

 private:
  const JsonPieces& pieces_;
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  bool done_ = false;
};

struct PieceIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  PieceCursor* cursor = nullptr;  // null for the end

  reference operator*() const { return cursor->get(); }
  PieceIterator& operator++() {
    cursor->advance();
    return *this;
  }
  bool operator==(const PieceIterator& other) const {
    return (cursor == nullptr || cursor->at_end()) == (other.cursor == nullptr || other.cursor->at_end());
  }
};

template <class Iterator, class Count>
Result<Json> run(Iterator first, Iterator last, const JsonLimits& limits, Keep keep,
                 const JsonElement* element, Count& count) {
  Reader<Count> reader(limits, keep, element, count);
  try {
    if (!Json::sax_parse(std::move(first), std::move(last), &reader)) return fail(std::move(reader.error()));
  } catch (const std::exception& e) {
    // Only what the caller's element handler or the memory may throw.
    return fail(e.what());
  }
  return std::move(reader.root());
}

}  // namespace

Result<Json> parse_json(std::string_view text, const JsonLimits& limits) {
  NoSteps none;
  return run(text.data(), text.data() + text.size(), limits, Keep::whole, nullptr, none);
}

Status check_json(const JsonPieces& pieces, const JsonLimits& limits) {
  NoSteps none;
  PieceCursor cursor(pieces);
  if (auto r = run(PieceIterator{&cursor}, PieceIterator{}, limits, Keep::nothing, nullptr, none); !r)
    return fail(std::move(r.error()));
  return {};
}

Result<Json> parse_json_elements(const JsonPieces& pieces, const JsonLimits& limits,
                                 const JsonElement& element) {
  NoSteps none;
  PieceCursor cursor(pieces);
  return run(PieceIterator{&cursor}, PieceIterator{}, limits, Keep::elements, &element, none);
}

}  // namespace mirvek
