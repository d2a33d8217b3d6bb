// The commands through which the page reads and changes the configuration, the device token and
// the agent status.
#include <fmt/format.h>

#include "agent/push.h"
#include "agent/state.h"
#include "agent/status.h"
#include "commands/handlers.h"
#include "commands/replies.h"
#include "common/json.h"
#include "common/path_text.h"
#include "common/product.h"
#include "common/text.h"
#include "config/config.h"
#include "config/token_store.h"
#include "simulator/simulator.h"

namespace mirvek::commands {

Json serialize_config_reply_value(const ConfigReply& reply) {
  Json out = Json::object();
  out["config"] = config::serialize_config_value(reply.config);
  out["dataDir"] = reply.dataDir;
  out["hasToken"] = reply.hasToken;
  out["simulatorRunning"] = reply.simulatorRunning;
  out["tokenPreview"] = reply.tokenPreview ? Json(*reply.tokenPreview) : Json(nullptr);
  out["version"] = reply.version;
  return out;
}

namespace handlers {

namespace {

constexpr std::string_view kNull = "null";
constexpr std::string_view kErrTokenTooShort = "Il token del dispositivo sembra troppo corto";
constexpr std::string_view kErrBadConfig = "Config non valida: {}";
constexpr std::size_t kMinTokenBytes = 16;

// Writes config.json as received, then has the shared state load it afresh (clamped and
// repaired as every load is); the reply is the configuration as received.
Result<std::string> store_config(const config::Config& received, agent::AgentState& state) {
  if (auto st = config::write_config_file(received, state.env().data_folder); !st) return fail(st.error());
  agent::reload_config_and_token(state);
  return config::serialize_config_compact(received);
}

}  // namespace

Result<std::string> get_config(std::string_view, const CommandArgs&, const Services& services) {
  agent::AgentState& state = *services.state;
  ConfigReply reply;
  reply.config = state.config.copy();
  const std::optional<std::string> token = state.token.copy();
  reply.hasToken = token.has_value();
  reply.tokenPreview = config::token_preview(token);
  reply.simulatorRunning = services.simulator->running();
  reply.dataDir = path_text(services.env->data_folder);
  reply.version = std::string(kProductVersion);
  return dump_compact(serialize_config_reply_value(reply));
}

Result<std::string> get_status(std::string_view, const CommandArgs&, const Services& services) {
  return agent::serialize_agent_status_compact(agent::agent_status_snapshot(*services.state));
}

Result<std::string> save_config(std::string_view name, const CommandArgs& args, const Services& services) {
  auto received = decode_save_config_arg(name, args);
  if (!received) return fail(received.error());
  return store_config(*received, *services.state);
}

Result<std::string> import_config(std::string_view name, const CommandArgs& args, const Services& services) {
  auto payload = decode_text(name, "payload", args);
  if (!payload) return fail(payload.error());
  auto parsed = config::config_from_text(*payload);
  if (!parsed) return fail(fmt::format(fmt::runtime(kErrBadConfig), parsed.error()));
  return store_config(*parsed, *services.state);
}

Result<std::string> set_token(std::string_view name, const CommandArgs& args, const Services& services) {
  auto given = decode_text(name, "token", args);
  if (!given) return fail(given.error());
  std::string token = trim(*given);
  if (token.size() < kMinTokenBytes) return fail(std::string(kErrTokenTooShort));
  // The file first: the token in memory changes only once it is safely stored.
  if (auto st = config::save_token(token, services.env->data_folder); !st) return fail(st.error());
  const std::optional<std::string> preview = config::token_preview(token);
  services.state->token.replace(std::move(token));
  // A push that found no token said so in the status; that is no longer true. Other push errors
  // stay until the next push.
  services.state->status.with([](agent::AgentStatus& s) {
    if (s.lastPushError == agent::kNoToken) s.lastPushError.reset();
  });
  Json reply = Json::object();
  reply["tokenPreview"] = preview ? Json(*preview) : Json(nullptr);
  return dump_compact(reply);
}

Result<std::string> clear_token(std::string_view, const CommandArgs&, const Services& services) {
  if (auto st = config::delete_token_file(services.env->data_folder); !st) return fail(st.error());
  services.state->token.replace(std::nullopt);
  return std::string(kNull);
}

}  // namespace handlers
}  // namespace mirvek::commands
