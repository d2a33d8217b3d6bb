#include "shell/folder_picker.h"

#include <QFileDialog>

#include "shell/dialogs.h"

namespace mirvek::shell {

std::optional<std::string> QtFolderPicker::pick_folder() {
  if (open_) return std::nullopt;
  open_ = true;
  QFileDialog dialog(parent_);
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly);
  const std::optional<QString> chosen = run_file_dialog(dialog, QStringLiteral("folder-picker"), hook_);
  open_ = false;
  if (!chosen) return std::nullopt;
  // QString holds UTF-16; names that were not valid UTF-8 on disk already carry U+FFFD here.
  return chosen->toStdString();
}

}  // namespace mirvek::shell
