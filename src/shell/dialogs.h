#pragma once
// The shell's own desktop dialogs: Qt's Italian texts for them, the save dialog of the
// configuration export and the run of any file dialog.
#include <QString>
#include <optional>

class QCoreApplication;
class QFileDialog;
class QWebEngineDownloadRequest;
class QWidget;

namespace mirvek::shell {

// Loads Qt's own Italian translations, so the file dialogs speak the product's language. Without
// them installed the dialogs stay in English and nothing else changes.
void install_qt_translations(QCoreApplication& app);

// Runs `dialog` modally and returns the chosen path, or nothing when it is cancelled.
// `test_name` names the dialog for the desktop tests' capture seam.
std::optional<QString> run_file_dialog(QFileDialog& dialog, const QString& test_name);

// A download of the app's page (the configuration export): asks where to save it, starting from
// the Downloads folder (or the data folder) and the page's file name; cancelling saves nothing.
// Downloads from anywhere else are cancelled.
void ask_where_to_save(QWebEngineDownloadRequest* request, QWidget* parent);

}  // namespace mirvek::shell
