#pragma once
// Reading queue lines in the one form this queue writes them (compact, keys sorted, strings escaped
// as the JSON writer does), without building a document. Any other form is left to the full
// parser: these functions answer "not in that form", never "not a record".
#include <optional>
#include <string_view>

namespace mirvek::agent {

// The JSON texts of the three values of a line in the written form.
struct LineParts {
  std::string_view id;       // quoted, as written
  std::string_view kind;     // quoted, as written
  std::string_view payload;  // as written
};
std::optional<LineParts> split_written_line(std::string_view line);

// The id of a line in the written form whose id needs no escape; nothing otherwise.
std::optional<std::string_view> written_line_plain_id(std::string_view line);

}  // namespace mirvek::agent
