// The seven commands whose work can take seconds: the Connector, the server, the listings, the log
// folder, the diagnostics package. The caller runs them off the UI thread.
#include <chrono>

#include "agent/api.h"
#include "agent/push.h"
#include "agent/read_cycle.h"
#include "agent/state.h"
#include "agent/status.h"
#include "commands/handlers.h"
#include "commands/replies.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "common/text.h"
#include "common/utf8.h"
#include "config/config.h"
#include "connector/client.h"
#include "connector/discovery.h"
#include "diagnostics/diagnostics.h"
#include "logs/preview.h"

namespace mirvek::commands {

// Builds the reply object with its four fields under fixed JSON names; test_connector dumps it
// compactly.
Json serialize_connector_test_reply_value(const ConnectorTestReply& reply) {
  Json out = Json::object();
  out["command"] = reply.command;
  out["durationMs"] = reply.durationMs;
  out["ok"] = reply.ok;
  out["response"] = reply.response;
  return out;
}

namespace handlers {

namespace {

// Sent when the arguments give no command or null. It is also passed to sanitize_command as its
// second argument.
constexpr std::string_view kDefaultTestCommand = "#T#1#";
// Connect and response limits for a single test exchange, passed together as connector::Timeouts.
constexpr std::chrono::milliseconds kTestConnect{2000};
constexpr std::chrono::milliseconds kTestResponse{3000};
// The per-probe limit handed to locate_connector.
constexpr std::chrono::milliseconds kDiscoveryProbe{1200};
constexpr std::size_t kPreviewRows = 40;

}  // namespace

// Runs a read cycle and then a push on the calling thread, without the worker's guards, so
// anything thrown reaches run_command's catch. The reply is the compact status taken after both.
Result<std::string> sync_now(std::string_view, const CommandArgs&, const Services& services) {
  const std::shared_ptr<agent::AgentState> state = services.state;
  agent::read_cycle(*state);
  agent::push_queue(*state);
  return agent::serialize_agent_status_compact(agent::agent_status_snapshot(*state));
}

Result<std::string> discover_connector(std::string_view, const CommandArgs&, const Services& services) {
  return connector::serialize_discovery_result_compact(
      connector::locate_connector(kDiscoveryProbe, services.env->listings));
}

Result<std::string> test_connector(std::string_view name, const CommandArgs& args, const Services& services) {
  auto host = decode_text(name, "host", args);
  if (!host) return fail(host.error());
  auto port = decode_port(name, "port", args);
  if (!port) return fail(port.error());
  auto given = decode_optional_text(name, "command", args);
  if (!given) return fail(given.error());

  // The given command, or the default when none is given, goes through sanitize_command with the
  // default as its fallback.
  const std::string command =
      config::sanitize_command(given->value_or(std::string(kDefaultTestCommand)), kDefaultTestCommand);
  const Clock& steady = services.env->steady;
  // Timed on the steady clock, so a change to the wall clock cannot skew durationMs.
  const Instant started = steady.now();
  auto reply = connector::connector_exchange(connector::Endpoint{*host, *port}, command,
                                             connector::Timeouts{kTestConnect, kTestResponse});
  const Instant ended = steady.now();
  // Seconds and nanoseconds are combined as in the worker's elapsed_ns: a start at 5 s 900000000
  // ns and an end at 7 s 100000000 ns give 2000000000 - 800000000 = 1200000000 ns, which is 1200
  // ms.
  const std::int64_t elapsed_ns =
      (ended.secs - started.secs) * 1'000'000'000 + (static_cast<std::int64_t>(ended.nanos) - started.nanos);
  const std::int64_t elapsed_ms = elapsed_ns / 1'000'000;
  // A failed exchange returns its own error, and the measured time is dropped.
  if (!reply) return fail(reply.error());

  ConnectorTestReply out;
  out.command = command;
  out.durationMs = static_cast<std::uint64_t>(elapsed_ms);
  // ok is always true here, because a failure has already returned.
  out.ok = true;
  out.response = std::move(*reply);
  return dump_compact(serialize_connector_test_reply_value(out));
}

Result<std::string> preview_logs(std::string_view name, const CommandArgs& args, const Services& services) {
  auto settings = decode_logs_config_arg(name, args);
  if (!settings) return fail(settings.error());
  // Previews the settings sent in the arguments, not the saved configuration, with times from the
  // environment's wall clock and zone.
  auto preview = logs::build_logs_preview(*settings, kPreviewRows, services.env->wall, services.env->zone);
  if (!preview) return fail(preview.error());
  return logs::logs_preview_to_json(*preview);
}

Result<std::string> test_destination(std::string_view name, const CommandArgs& args,
                                     const Services& services) {
  auto api_url = decode_text(name, "apiUrl", args);
  if (!api_url) return fail(api_url.error());
  auto token = decode_text(name, "token", args);
  if (!token) return fail(token.error());
  // The token is trimmed before it is checked; the saved one in verify_saved is used as stored.
  auto info = agent::verify_device(*api_url, trim(*token), services.env->api);
  if (!info) return fail(info.error());
  return agent::serialize_verify_info_compact(*info);
}

Result<std::string> verify_saved(std::string_view name, const CommandArgs& args, const Services& services) {
  auto api_url = decode_text(name, "apiUrl", args);
  if (!api_url) return fail(api_url.error());
  // A copy: a token set or cleared meanwhile does not change this check.
  const std::optional<std::string> token = services.state->token.copy();
  // With no token stored, this fails with kNoToken, the same text that set_token clears from
  // lastPushError.
  if (!token) return fail(std::string(agent::kNoToken));
  auto info = agent::verify_device(*api_url, *token, services.env->api);
  if (!info) return fail(info.error());
  return agent::serialize_verify_info_compact(*info);
}

Result<std::string> export_diagnostics(std::string_view, const CommandArgs&, const Services& services) {
  auto written = diagnostics::write_diagnostics_file(*services.state);
  if (!written) return fail(written.error());
  // The written file's path, made valid UTF-8 by utf8_lossy, as a JSON string.
  return dump_compact(Json(utf8_lossy(*written)));
}

}  // namespace handlers
}  // namespace mirvek::commands
