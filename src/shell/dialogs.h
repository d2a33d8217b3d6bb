#pragma once
// The shell's own desktop dialogs: Qt's Italian texts for them, the save dialog of the
// configuration export and the run of any file dialog.
#include <QString>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <optional>

#include "shell/hooks.h"

class QCoreApplication;
class QFileDialog;
class QWebEngineDownloadRequest;
class QWidget;

namespace mirvek::shell {

// Loads Qt's own Italian translations, so the file dialogs speak the product's language. Without
// them installed the dialogs stay in English and nothing else changes.
void install_qt_translations(QCoreApplication& app);

// Runs `dialog` modally and returns the chosen path, or nothing when it is cancelled. `hook`, when
// set, sees the dialog first, told apart by `name` (see hooks.h).
std::optional<QString> run_file_dialog(QFileDialog& dialog, const QString& name, const FileDialogHook& hook);

// A download of the app's page (the configuration export): asks where to save it, starting from
// the Downloads folder (or `data_folder`) and the page's file name; cancelling saves nothing.
// `settled` is called once with how it ended: "saved" once the file is written, "cancelled" when
// no file was chosen, "failed" when it could not be written. Downloads from anywhere else are
// cancelled and not reported. The dialog runs through run_file_dialog with `hook`.
void ask_where_to_save(QWebEngineDownloadRequest* request, QWidget* parent,
                       const std::filesystem::path& data_folder, const FileDialogHook& hook,
                       std::function<void(const QString&)> settled);

// The page's file chooser ("Importa"): Qt's open dialog with Italian filter names, one for what the
// page accepts (file extensions or media types) and "Tutti i file". The chosen files, or none.
QStringList choose_files_to_open(QWidget* parent, bool several, const QStringList& accepted_types,
                                 const FileDialogHook& hook);

}  // namespace mirvek::shell
