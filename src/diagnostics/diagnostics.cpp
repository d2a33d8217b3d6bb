/*
 * Builds the diagnostics package and writes it to the data folder. build_diagnostics puts several
 * parts into one JSON object: one copy of the configuration, an optional Connector search and log
 * preview, app facts, and the agent's status and queue length. write_diagnostics_file
 * pretty-prints that object and writes it atomically under a name from the local time, then
 * returns the path.
 */
#include "diagnostics/diagnostics.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "agent/state.h"
#include "common/atomic_write.h"
#include "common/instant_text.h"
#include "common/local_zone.h"
#include "common/os_error.h"
#include "common/path_text.h"
#include "common/product.h"
#include "common/text.h"
#include "config/config.h"
#include "connector/discovery.h"
#include "logs/preview.h"

namespace mirvek::diagnostics {

namespace {

namespace fs = std::filesystem;

// Each probed port may wait this long, so the five fallback ports can take about three seconds.
constexpr std::chrono::milliseconds kProbeTimeout{600};

// The machine this build runs on, not a fixed name.
constexpr std::string_view kOs = "linux";
#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#elif defined(__i386__)
constexpr std::string_view kArch = "x86";
#else
constexpr std::string_view kArch = "unknown";
#endif

// The write helper names its step ("write: ", "replace: "); the package's error carries the system's
// text alone.
std::string_view system_cause(std::string_view error) {
  // Only the first matching prefix is removed: "write: disk full" becomes "disk full", and other
  // texts pass unchanged.
  for (const std::string_view step : {"create dir: ", "write: ", "replace: "}) {
    if (error.starts_with(step)) return error.substr(step.size());
  }
  return error;
}

}  // namespace

Json build_diagnostics(agent::AgentState& state) {
  // A single copy of the configuration keeps every section built from the same settings.
  const config::Config cfg = state.config.copy();
  const agent::AgentEnv& env = state.env();

  Json connector = nullptr;
  // Sections that do not apply stay JSON null rather than being left out.
  if (cfg.source.connector.enabled) {
    connector =
        connector::serialize_discovery_result_value(connector::locate_connector(kProbeTimeout, env.listings));
  }
  Json logs = nullptr;
  if (!trim_view(cfg.source.logs.folder).empty()) {
    if (auto preview = logs::build_logs_preview(cfg.source.logs, kPreviewRows, env.wall, env.zone)) {
      logs = logs::serialize_logs_preview_value(*preview);
    }
  }
  Json app = Json::object();
  app["arch"] = kArch;
  app["dataDir"] = path_text(env.data_folder);
  app["generatedAt"] = instant_text(env.wall.now()).str();
  app["name"] = kProductName;
  app["os"] = kOs;
  app["version"] = kProductVersion;

  Json out = Json::object();
  out["app"] = std::move(app);
  out["config"] = config::config_summary(cfg, env.data_folder);
  out["connector"] = std::move(connector);
  out["logs"] = std::move(logs);
  out["status"] = agent::serialize_agent_status_value(agent::agent_status_snapshot(state));
  out["queue"] = static_cast<std::uint64_t>(state.queue.length());
  return out;
}

Result<std::string> write_diagnostics_file(agent::AgentState& state) {
  const Json package = build_diagnostics(state);

  const agent::AgentEnv& env = state.env();
  const fs::path& folder = env.data_folder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  // create_directories succeeds when the folder already exists, so only a real failure stops here.
  if (ec) return fail(fmt::format(fmt::runtime(kErrDataDir), os_error_text(ec.value())));

  const LocalDateTime t = env.zone.to_local(env.wall.now());
  const fs::path file = folder / civil_text("diagnostics-%Y%m%d-%H%M%S.json", t);
  std::string text;
  // Serialization can throw, and the exception becomes the kErrSerialize text instead of escaping.
  try {
    text = dump_pretty(package);
  } catch (const std::exception& e) {
    return fail(fmt::format(fmt::runtime(kErrSerialize), e.what()));
  }
  // A failed write leaves no half-made package beside the real ones.
  if (Status st = write_file_atomic(file, temp_path_for(file), text, 0644); !st) {
    return fail(fmt::format(fmt::runtime(kErrWrite), system_cause(st.error())));
  }
  return path_text(file);
}

}  // namespace mirvek::diagnostics
