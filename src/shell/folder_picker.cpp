#include "shell/folder_picker.h"

#include <QFileDialog>

namespace mirvek::shell {

std::optional<std::string> QtFolderPicker::pick_folder() {
  if (open_) return std::nullopt;
  open_ = true;
  const QString chosen = QFileDialog::getExistingDirectory(nullptr, QString(), QString(), QFileDialog::ShowDirsOnly);
  open_ = false;
  if (chosen.isEmpty()) return std::nullopt;
  // QString holds UTF-16; names that were not valid UTF-8 on disk already carry U+FFFD here.
  return chosen.toStdString();
}

}  // namespace mirvek::shell
