#pragma once
// The one object that owns the application's parts for the whole run: the application context,
// the surroundings, the hooks of the executable that runs it, the agent's state, the page's
// profile, the window, the bridge and its pool, the tray, the folder picker and the simulator. Made on the UI
// thread once QApplication exists, used there only, and never destroyed: the process ends inside run().
#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "commands/dispatch.h"
#include "common/result.h"
#include "shell/context.h"
#include "shell/folder_picker.h"
#include "shell/hooks.h"

class QThreadPool;
class QWebEnginePage;
class QWebEngineProfile;

namespace mirvek::agent {
class AgentState;
struct AgentEnv;
}  // namespace mirvek::agent
namespace mirvek::simulator {
class Simulator;
}

namespace mirvek::shell {

class Bridge;
class MainWindow;
class Tray;

class Shell {
 public:
  // `data_folder_problem` says why the data folder could not be taken ("" when this process holds
  // it): without it no worker runs and nothing is written there, so two writers never meet.
  // `hooks` are the executable's (see hooks.h); each is handed to the part that calls it.
  Shell(ApplicationContext context, std::shared_ptr<const agent::AgentEnv> env,
        std::string data_folder_problem, ShellHooks hooks);
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Once the event loop runs: the window "main" with its page first, then the agent (its worker,
  // when the data folder is held) and the tray. A failure is fatal.
  void start();
  // A second launch knocked: the window comes back and takes the focus.
  void show_window();
  // Closes the page and its profile, so the web view writes its storage out.
  void close_page();

 private:
  void create_profile();
  void create_main_window();
  // The bridge, its pool and channel, and the bridge's scripts, put into `page`.
  void connect_bridge(QWebEnginePage* page);
  void start_agent();
  void sync_from_tray();

  // What every command is handed; made on the UI thread as each call arrives.
  commands::Services services();
  // The data-folder gate in front of the dispatcher: a command whose row says it needs the data
  // folder is refused while this process does not hold it.
  Result<std::string> run_command_if_allowed(const commands::CommandInfo& command, std::string_view args,
                                             const commands::Services& services) const;

  const ApplicationContext context_;
  // The application's surroundings, set at start: the one object the state, the commands and the
  // application log all read.
  const std::shared_ptr<const agent::AgentEnv> env_;
  const std::string data_folder_problem_;
  const ShellHooks hooks_;
  const std::shared_ptr<simulator::Simulator> simulator_;
  const std::uint16_t simulator_port_;
  QtFolderPicker picker_;
  std::shared_ptr<agent::AgentState> state_;  // set by start_agent
  QWebEngineProfile* profile_ = nullptr;
  MainWindow* window_ = nullptr;
  Bridge* bridge_ = nullptr;
  QThreadPool* pool_ = nullptr;
  Tray* tray_ = nullptr;  // set by start_agent
};

}  // namespace mirvek::shell
