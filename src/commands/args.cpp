/*
 * Turns the JSON text of one call into an object of keys, then decodes each argument by key into a
 * typed value. Every fault is worded through invalid_argument_text as key, command and cause. A
 * missing key fails as missing, except for the optional text, which takes absence and null alike
 * as nothing. A value of the wrong kind fails with what was expected followed by the kind that was
 * found. The two record decoders accept either JSON shape and hand it to the matching map or
 * sequence decoder of the configuration.
 */
#include "commands/args.h"

#include <fmt/format.h>

#include <limits>

#include "common/record_decode.h"

namespace mirvek::commands {

namespace {

constexpr std::string_view kMissing = "missing required key";
constexpr std::string_view kExpectText = "expected a string";
constexpr std::string_view kExpectOptionalText = "expected a string or null";
constexpr std::string_view kExpectBool = "expected a boolean";
constexpr std::string_view kExpectPort = "expected an integer from 0 to 65535";

// The expected wording, then the kind of `seen` as kind_found names it, so the reply shows both
// what was asked and what came.
std::string expected_cause(std::string_view expected, const Json& seen) {
  return fmt::format("{}, found {}", expected, kind_found(JsonView(seen).kind()));
}

// The record argument `key`, given as an object (by member names) or an array (in declaration order);
// every fault is worded as an invalid argument of `command`.
template <class Record>
Result<Record> decode_record_arg(std::string_view command, std::string_view key, std::string_view record_name,
                                 const CommandArgs& args, Result<Record> (*from_map)(const Json&),
                                 Result<Record> (*from_seq)(const Json&)) {
  const Json* v = args.find(key);
  if (!v) return fail(invalid_argument_text(command, key, kMissing));
  // Starts as an error with empty text so that r holds something before either branch assigns it;
  // the third branch returns before r is ever read.
  Result<Record> r = std::unexpected(std::string());
  if (v->is_object()) {
    r = from_map(*v);
  } else if (v->is_array()) {
    r = from_seq(*v);
  } else {
    return fail(invalid_argument_text(
        command, key,
        expected_cause(fmt::format("expected a {} record (object or array)", record_name), *v)));
  }
  // The record decoder's own cause is wrapped, so the reply still names the key and the command.
  if (!r) return fail(invalid_argument_text(command, key, r.error()));
  return r;
}

}  // namespace

CommandArgs CommandArgs::parse(std::string_view args_json) {
  CommandArgs args;
  // Text that is not JSON, or nests deeper than any argument the page sends, has no keys.
  auto parsed = parse_json(args_json, {.max_depth = kCommandArgsJsonDepth});
  // Valid JSON that is not an object, such as an array or a number, leaves the default empty
  // object, so every find then returns null.
  if (parsed && parsed->is_object()) args.object_ = std::move(*parsed);
  return args;
}

const Json* CommandArgs::find(std::string_view key) const {
  auto it = object_.find(key);
  // A pointer into object_, valid only while this CommandArgs lives unchanged.
  return it == object_.end() ? nullptr : &*it;
}

std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view cause) {
  return fmt::format("invalid argument `{}` for command `{}`: {}", key, command, cause);
}

Result<std::string> decode_text(std::string_view command, std::string_view key, const CommandArgs& args) {
  const Json* v = args.find(key);
  if (!v) return fail(invalid_argument_text(command, key, kMissing));
  if (!v->is_string()) return fail(invalid_argument_text(command, key, expected_cause(kExpectText, *v)));
  return v->get<std::string>();
}

Result<std::optional<std::string>> decode_optional_text(std::string_view command, std::string_view key,
                                                        const CommandArgs& args) {
  const Json* v = args.find(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string())
    return fail(invalid_argument_text(command, key, expected_cause(kExpectOptionalText, *v)));
  return std::optional<std::string>(v->get<std::string>());
}

Result<bool> decode_bool(std::string_view command, std::string_view key, const CommandArgs& args) {
  const Json* v = args.find(key);
  if (!v) return fail(invalid_argument_text(command, key, kMissing));
  if (!v->is_boolean()) return fail(invalid_argument_text(command, key, expected_cause(kExpectBool, *v)));
  return v->get<bool>();
}

Result<std::uint16_t> decode_port(std::string_view command, std::string_view key, const CommandArgs& args) {
  const Json* v = args.find(key);
  if (!v) return fail(invalid_argument_text(command, key, kMissing));
  constexpr auto kMax = std::numeric_limits<std::uint16_t>::max();
  // A JSON integer can be held as unsigned or signed, so both are range-checked: 65535 passes,
  // while 65536 or -1 falls through to the failure. A fraction such as 80.5, text or a boolean
  // matches neither branch and fails too.
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n <= kMax) return static_cast<std::uint16_t>(n);
  } else if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    if (n >= 0 && n <= kMax) return static_cast<std::uint16_t>(n);
  }
  return fail(invalid_argument_text(command, key, expected_cause(kExpectPort, *v)));
}

Result<config::Config> decode_save_config_arg(std::string_view command, const CommandArgs& args) {
  // The key "config" is decoded as an object by config_visit_map or as an array by
  // config_visit_seq.
  return decode_record_arg<config::Config>(command, "config", "Config", args, &config::config_visit_map,
                                           &config::config_visit_seq);
}

Result<config::LogsConfig> decode_logs_config_arg(std::string_view command, const CommandArgs& args) {
  return decode_record_arg<config::LogsConfig>(command, "logsConfig", "LogsConfig", args,
                                               &config::logs_config_visit_map,
                                               &config::logs_config_visit_seq);
}

}  // namespace mirvek::commands
