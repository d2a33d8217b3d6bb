// The commands that act on the computer: the file manager, the folder picker, the start at
// login and the built-in simulator.
#include <fmt/format.h>

#include "agent/state.h"
#include "commands/handlers.h"
#include "common/json.h"
#include "common/utf8.h"
#include "platform/autostart.h"
#include "platform/open_folder.h"
#include "simulator/simulator.h"

namespace mirvek::commands::handlers {

namespace {

// This is the reply text for a command with nothing to report, and for a folder pick that yields
// nothing.
constexpr std::string_view kNull = "null";
constexpr std::string_view kErrOpenFolder = "apertura cartella: {}";
constexpr std::string_view kErrAutostart = "autostart: {}";

// The shell's facility when it gave one, else this program's entry as the environment places it.
template <class F>
auto with_autostart(const Services& services, F&& fn) {
  // The shell's facility is used whenever one is set.
  if (services.autostart) return fn(*services.autostart);
  const auto own = platform::Autostart::for_this_program();
  // The fallback entry is a local built on each call, so `fn` must not keep a reference to it past
  // its return.
  return fn(own);
}

}  // namespace

Result<std::string> open_path(std::string_view name, const CommandArgs& args, const Services&) {
  auto path = decode_text(name, "path", args);
  // An argument that fails to decode is rejected with the decoder's own text.
  if (!path) return fail(path.error());
  if (auto st = platform::open_folder(*path); !st) {
    return fail(fmt::format(fmt::runtime(kErrOpenFolder), st.error()));
  }
  return std::string(kNull);
}

Result<std::string> pick_folder(std::string_view, const CommandArgs&, const Services& services) {
  // Without a picker the reply is null, the same as a cancel, so the page cannot tell the two
  // apart.
  if (!services.picker) return std::string(kNull);
  auto chosen = services.picker->pick_folder();
  if (!chosen) return std::string(kNull);
  return dump_compact(Json(utf8_lossy(*chosen)));
}

Result<std::string> set_autostart(std::string_view name, const CommandArgs& args, const Services& services) {
  auto enabled = decode_bool(name, "enabled", args);
  if (!enabled) return fail(enabled.error());
  auto st = with_autostart(services,
                           [&](const platform::Autostart& a) { return *enabled ? a.enable() : a.disable(); });
  if (!st) return fail(fmt::format(fmt::runtime(kErrAutostart), st.error()));
  return std::string(kNull);
}

Result<std::string> autostart_enabled(std::string_view, const CommandArgs&, const Services& services) {
  auto on = with_autostart(services, [](const platform::Autostart& a) { return a.is_enabled(); });
  // A failed query is not reported: value_or(false) turns it into false, so the page sees the
  // entry as off.
  return std::string(on.value_or(false) ? "true" : "false");
}

Result<std::string> start_simulator(std::string_view, const CommandArgs&, const Services& services) {
  const std::uint16_t port = services.simulator_port;
  // `simulator` is not checked for null here, since Services promises it for simulator commands.
  // The start error goes back with no prefix.
  if (auto st = services.simulator->start(port); !st) return fail(st.error());
  // The reply is the port as a bare JSON number: port 8080 gives the text 8080.
  return fmt::format("{}", port);
}

Result<std::string> stop_simulator(std::string_view, const CommandArgs&, const Services& services) {
  // Stopping has no outcome to report, so this command always answers null.
  services.simulator->stop();
  return std::string(kNull);
}

}  // namespace mirvek::commands::handlers
