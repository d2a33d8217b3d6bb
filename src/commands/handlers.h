#pragma once
// The command bodies behind the dispatcher. Each decodes its own arguments and gives the reply as
// compact JSON text or the rejection text. A body that takes the shared state is called only
// when it is registered.
#include <string>
#include <string_view>

#include "commands/args.h"
#include "commands/dispatch.h"
#include "common/result.h"

namespace mirvek::commands::handlers {

using Handler = Result<std::string> (*)(std::string_view name, const CommandArgs& args,
                                        const Services& services);

// Configuration, token and status.
Result<std::string> get_config(std::string_view, const CommandArgs&, const Services&);
Result<std::string> get_status(std::string_view, const CommandArgs&, const Services&);
Result<std::string> save_config(std::string_view, const CommandArgs&, const Services&);
Result<std::string> import_config(std::string_view, const CommandArgs&, const Services&);
Result<std::string> set_token(std::string_view, const CommandArgs&, const Services&);
Result<std::string> clear_token(std::string_view, const CommandArgs&, const Services&);

// System and simulator.
Result<std::string> open_path(std::string_view, const CommandArgs&, const Services&);
Result<std::string> pick_folder(std::string_view, const CommandArgs&, const Services&);
Result<std::string> set_autostart(std::string_view, const CommandArgs&, const Services&);
Result<std::string> autostart_enabled(std::string_view, const CommandArgs&, const Services&);
Result<std::string> start_simulator(std::string_view, const CommandArgs&, const Services&);
Result<std::string> stop_simulator(std::string_view, const CommandArgs&, const Services&);

// Background work.
Result<std::string> sync_now(std::string_view, const CommandArgs&, const Services&);
Result<std::string> discover_connector(std::string_view, const CommandArgs&, const Services&);
Result<std::string> test_connector(std::string_view, const CommandArgs&, const Services&);
Result<std::string> preview_logs(std::string_view, const CommandArgs&, const Services&);
Result<std::string> test_destination(std::string_view, const CommandArgs&, const Services&);
Result<std::string> verify_saved(std::string_view, const CommandArgs&, const Services&);
Result<std::string> export_diagnostics(std::string_view, const CommandArgs&, const Services&);

}  // namespace mirvek::commands::handlers
