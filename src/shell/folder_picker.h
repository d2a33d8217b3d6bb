#pragma once
#include <optional>
#include <string>
#include <utility>

#include "commands/dispatch.h"
#include "shell/hooks.h"

class QWidget;

namespace mirvek::shell {

// The native folder dialog behind pick_folder. The dialog runs a nested event loop, so a second
// pick_folder can arrive while one is open: it answers "nothing" instead of stacking dialogs.
class QtFolderPicker final : public commands::FolderPicker {
 public:
  // `hook`: see run_file_dialog.
  explicit QtFolderPicker(FileDialogHook hook) : hook_(std::move(hook)) {}

  std::optional<std::string> pick_folder() override;
  // The window the dialog belongs to; null until the window exists.
  void set_parent(QWidget* parent) { parent_ = parent; }

 private:
  bool open_ = false;
  QWidget* parent_ = nullptr;
  const FileDialogHook hook_;
};

}  // namespace mirvek::shell
