#pragma once
// The one table of the fixed texts the JSON readers and the record decoder fail with. The texts are
// shown to the user and written to the logs as they are; code that must tell one fault from another
// branches on a kind beside the text, never on these texts.
#include <string_view>

namespace mirvek {

// The JSON readers.
inline constexpr std::string_view kErrTrailing = "trailing characters";
inline constexpr std::string_view kErrTooDeep = "recursion limit exceeded";  // the tree's reader
inline constexpr std::string_view kErrNestingTooDeep = "nesting too deep";   // the value readers
inline constexpr std::string_view kNotSureJson = "not plain JSON";           // the quick reader

// The record decoder; also the value readers' own refusal of a top key given twice.
inline constexpr std::string_view kErrDuplicateField = "duplicate field `{}`";
inline constexpr std::string_view kErrMissingField = "missing field `{}`";
inline constexpr std::string_view kErrOfField = "{} (field `{}`)";

// The words of a decoder's errors. In the texts about a value, {0} is what was found as the record
// errors say it ("integer `5`"), {1} what was expected, {2} the field (empty at the top), {3} the
// JSON type of what was found ("number") and {4} what was found as compact JSON text.
struct DecodeTexts {
  std::string_view wrong_type;
  std::string_view wrong_value;
  // Any fault of an unsigned field, of type or of value; empty: wrong_type and wrong_value.
  std::string_view wrong_unsigned;
  // A record that is neither an object nor an array ({1}: "struct Name").
  std::string_view not_a_record;
  // An array of more, or fewer, elements than the record has fields: {0} its length, {1} the
  // record's name, {2} its number of fields.
  std::string_view too_many;
  std::string_view too_few;
};

// The stored records, the configuration and the ingest payloads.
inline constexpr DecodeTexts kRecordTexts{
    .wrong_type = "invalid type: {0}, expected {1}",
    .wrong_value = "invalid value: {0}, expected {1}",
    .wrong_unsigned = {},
    .not_a_record = "invalid type: {0}, expected {1}",
    .too_many = "invalid length {0}, expected fewer elements in array",
    .too_few = "invalid length {0}, expected struct {1} with {2} elements",
};

// A server's answer, in the words the agent has always given for it.
inline constexpr DecodeTexts kAnswerTexts{
    .wrong_type = "invalid type for `{2}`: {3}, expected {1}",
    .wrong_value = "invalid value for `{2}`: {4}, expected {1}",
    .wrong_unsigned = "invalid value for `{2}`: {4}, expected a non-negative whole number",
    .not_a_record = "invalid type: {3}, expected {1}",
    .too_many = "invalid length {0}, expected struct {1} with {2} elements",
    .too_few = "invalid length {0}, expected struct {1} with {2} elements",
};

// The JSON library's text for a fault without its exception tag: "[json.exception.parse_error.101]
// parse error at line 3, column 2: syntax error ..." gives "parse error at line 3, column 2: syntax
// error ...".
inline std::string_view json_text_without_tag(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    const auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return what;
}

// The same without the lead of a parse error either ("parse error", the position the library gives,
// if any, and ": "): the message alone, for a reader that names the position itself. Taken from the
// text as written, whatever position it names (the library's column may be 0 right after a line
// feed it read ahead).
inline std::string_view json_parse_message(std::string_view what) {
  what = json_text_without_tag(what);
  if (what.starts_with("parse error")) {
    const auto lead_end = what.find(": ");
    if (lead_end != std::string_view::npos) what.remove_prefix(lead_end + 2);
  }
  return what;
}

}  // namespace mirvek
