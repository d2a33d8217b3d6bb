// Reading the configuration records back from JSON text or from a parsed value, through the one
// record decoder. Text is read as written (parse_json_node), so repeated keys, fractions, exponents
// and positions can be reported; a parsed value is decoded as it is.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/json_errors.h"
#include "common/json_read.h"
#include "common/json_tree.h"
#include "common/record_decode.h"
#include "config/config.h"
#include "config/fields.h"

namespace mirvek::config {
namespace {

std::string with_position(std::string_view text, const DecodeError& e) {
  if (e.pos == kNoTextPos) return e.text;
  const std::size_t p = std::min(e.pos, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < p; ++k) {
    if (text[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return fmt::format("{} at line {} column {}", e.text, line, p - line_start);
}

// What the decoder cannot see in a parsed value for itself: a byte array, or nesting deeper than
// text may nest. The first found in the order the values come.
DecodeOutcome check_value(const Json& v, std::size_t depth) {
  if (v.is_binary()) return DecodeError{"invalid type: byte array"};
  if (!v.is_structured()) return std::nullopt;
  if (depth >= kConfigJsonDepth) return DecodeError{std::string(kErrTooDeep)};
  for (const Json& child : v) {
    if (auto e = check_value(child, depth + 1)) return e;
  }
  return std::nullopt;
}

// Configuration records take their defaults for the fields left out.
constexpr DecodeRules kConfigRules{};

template <class R>
Result<R> record_from_text(std::string_view text) {
  auto tree = parse_json_node(text, kConfigJsonDepth);
  if (!tree) return fail(with_position(text, tree.error()));
  R rec{};
  if (auto e = decode_record(JsonNodeView(*tree), rec, kConfigRules)) return fail(with_position(text, *e));
  return rec;
}

template <class R>
Result<R> record_from_value(const Json& value) {
  if (auto e = check_value(value, 0)) return fail(std::move(e->text));
  R rec{};
  if (auto e = decode_record(JsonView(value), rec, kConfigRules)) return fail(std::move(e->text));
  return rec;
}

template <class R>
Result<R> record_from_kind(const Json& value, Json::value_t kind) {
  if (value.type() != kind) {
    if (value.is_binary()) return fail("invalid type: byte array");
    return fail(fmt::format(fmt::runtime(kRecordTexts.wrong_type), describe_found(JsonView(value)),
                            fmt::format("struct {}", RecordDescription<R>::name)));
  }
  return record_from_value<R>(value);
}

}  // namespace

Result<Config> config_from_text(std::string_view text) { return record_from_text<Config>(text); }
Result<Config> config_from_value(const Json& value) { return record_from_value<Config>(value); }
Result<LogsConfig> logs_config_from_value(const Json& value) { return record_from_value<LogsConfig>(value); }

Result<Config> config_visit_map(const Json& object) {
  return record_from_kind<Config>(object, Json::value_t::object);
}
Result<Config> config_visit_seq(const Json& array) {
  return record_from_kind<Config>(array, Json::value_t::array);
}
Result<LogsConfig> logs_config_visit_map(const Json& object) {
  return record_from_kind<LogsConfig>(object, Json::value_t::object);
}
Result<LogsConfig> logs_config_visit_seq(const Json& array) {
  return record_from_kind<LogsConfig>(array, Json::value_t::array);
}

}  // namespace mirvek::config
