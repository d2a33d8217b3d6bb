#pragma once
// CSV lines cut into fields, and the guess of a file's field delimiter from its first line.
// Pure functions of their arguments: safe from any thread, nothing kept between calls.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mirvek::parse {

// Splits one CSV line: double quotes toggle quoting and are dropped, fields are trimmed.
// Never empty: an empty line gives one empty field.
std::vector<std::string> split_csv_line(std::string_view line, char32_t delimiter);

// The same split as views, for readers of many lines: a field without quotes is a view into `line`, one with
// quotes is pieced together in `storage`; the views last while both do. `views` and `storage` are cleared and
// reused. Returns the number of fields.
std::size_t split_csv_views(std::string_view line, char32_t delimiter, std::vector<std::string_view>& views,
                            std::string& storage);

// The field delimiter: ",", ";", "|", "\t" (backslash + t, as typed) and "tab" are fixed choices;
// any other setting counts ';', ',', TAB and '|' in the text's first line, the highest count
// winning, a tie going to the later of those four, and ';' when none occurs. A comma with a digit
// on each side is a decimal comma and is not counted.
char detect_delimiter(std::string_view text, std::string_view setting);

}  // namespace mirvek::parse
