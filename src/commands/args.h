#pragma once
// Decoding a command's arguments by key from the JSON object the page sends.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "config/config.h"

namespace mirvek::commands {

// The arguments of one call. Text that is not a JSON object (or is nested too deeply to be one a
// page would send) has no keys.
class CommandArgs {
 public:
  static CommandArgs parse(std::string_view args_json);
  const Json* find(std::string_view key) const;

 private:
  Json object_ = Json::object();
};

// The one invalid-argument text: names the key and the command and ends with the cause.
std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view cause);

// Each decoder gives the value or the invalid-argument text.
Result<std::string> decode_text(std::string_view command, std::string_view key, const CommandArgs& args);
// Absent or null: nothing.
Result<std::optional<std::string>> decode_optional_text(std::string_view command, std::string_view key,
                                                        const CommandArgs& args);
Result<bool> decode_bool(std::string_view command, std::string_view key, const CommandArgs& args);
// A JSON integer from 0 to 65535 (not a fraction, not text, not a boolean).
Result<std::uint16_t> decode_port(std::string_view command, std::string_view key, const CommandArgs& args);

// The record arguments: an object (members by name, defaults for the missing ones) or an array
// (fields in declaration order, no more elements than fields).
Result<config::Config> decode_save_config_arg(std::string_view command, const CommandArgs& args);
Result<config::LogsConfig> decode_logs_config_arg(std::string_view command, const CommandArgs& args);

}  // namespace mirvek::commands
