#pragma once
// What an executable built around the shell may add to it. The shipped program adds nothing; the
// desktop tests' own executable uses these to picture and answer dialogs and to move the simulator.
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

class QFileDialog;
class QMenu;

namespace mirvek::shell {

struct ShellHooks {
  // Called with each file dialog right before it runs, and the dialog's name ("save-dialog",
  // "open-dialog", "folder-picker").
  std::function<void(QFileDialog&, const QString&)> file_dialog;
  // Called for each page menu request; the menu is null when the request shows none.
  std::function<void(QMenu*)> page_menu;
  // Called with the start of the page's first load, which it runs now or later; without it the
  // page loads at once.
  std::function<void(std::function<void()>)> first_load;
  // The port the built-in simulator listens on instead of its own (18092).
  std::optional<std::uint16_t> simulator_port;
};

// The hooks of this run; empty until run() sets them.
const ShellHooks& shell_hooks();
void set_shell_hooks(ShellHooks hooks);

}  // namespace mirvek::shell
