#pragma once
// What an executable built around the shell may add to it. The shipped program adds nothing; the
// desktop tests' own executable uses these to picture and answer dialogs and to move the simulator.
// run() hands them to the Shell, which owns the run, and the Shell hands each to the part that
// calls it.
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

class QFileDialog;
class QMenu;

namespace mirvek::shell {

// Called with each file dialog right before it runs, and the dialog's name ("save-dialog",
// "open-dialog", "folder-picker").
using FileDialogHook = std::function<void(QFileDialog&, const QString&)>;
// Called for each page menu request; the menu is null when the request shows none.
using PageMenuHook = std::function<void(QMenu*)>;
// Called with the start of the page's first load, which it runs now or later.
using FirstLoadHook = std::function<void(std::function<void()>)>;

struct ShellHooks {
  FileDialogHook file_dialog;
  PageMenuHook page_menu;
  // Without it the page loads at once.
  FirstLoadHook first_load;
  // The port the built-in simulator listens on instead of its own (18092).
  std::optional<std::uint16_t> simulator_port;
};

}  // namespace mirvek::shell
