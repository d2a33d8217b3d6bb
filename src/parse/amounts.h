#pragma once
// Money in text: euro amounts to cents, the fields of a line that hold one, Connector totals.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirvek::parse {

// Euro amount text to cents; none when the text holds no digit. Saturates at +-INT64_MAX.
std::optional<std::int64_t> parse_amount_cents(std::string_view text);

// The amounts of the fields that look like money, in field order: a field needs an ASCII digit
// and must be neither a date nor a time.
std::vector<std::int64_t> field_amounts(std::span<const std::string> fields);

// The test field_amounts applies to one field, and the same scan without building a list.
bool is_amount_field(std::string_view field);
template <class Fields, class Sink>
void for_each_field_amount(const Fields& fields, Sink&& sink) {
  for (const auto& field : fields) {
    if (is_amount_field(field)) sink(parse_amount_cents(field).value_or(0));
  }
}

struct Totals {
  std::int64_t total = 0;
  std::int64_t recycler = 0;
  std::int64_t stacker = 0;
  bool operator==(const Totals&) const = default;
};

// The totals of a Connector totals reply, picked by position among its integer runs.
std::optional<Totals> extract_totals(std::string_view text, std::size_t total_index,
                                     std::size_t recycler_index, std::size_t stacker_index);

namespace detail {

// parse_amount_cents by the general route alone, for a text already trimmed and not empty.
// parse_amount_cents gives the same answer, reading the usual amount through plain_amount_cents.
std::optional<std::int64_t> general_amount_cents(std::string_view t);

// The character test of is_amount_field, a byte at a time: false when `field` holds '/' or ':',
// else whether it holds an ASCII digit. scan_amount_chars gives the same answer.
bool amount_chars_reference(std::string_view field);

}  // namespace detail

}  // namespace mirvek::parse
