#include "shell/dialogs.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QStandardPaths>
#include <QTranslator>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>

#include "config/data_dir.h"
#include "shell/origin.h"
#include "shell/test_capture.h"

namespace mirvek::shell {

void install_qt_translations(QCoreApplication& app) {
  auto* translator = new QTranslator(&app);
  const QString dir = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  if (translator->load(QLocale(QLocale::Italian, QLocale::Italy), QStringLiteral("qtbase"),
                       QStringLiteral("_"), dir)) {
    QCoreApplication::installTranslator(translator);
  } else {
    delete translator;
  }
}

std::optional<QString> run_file_dialog(QFileDialog& dialog, const QString& test_name) {
  dialog.setWindowModality(Qt::ApplicationModal);
  test_capture::answer_dialog_when_shown(dialog, test_name);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty() || chosen.first().isEmpty()) return std::nullopt;
  return chosen.first();
}

void ask_where_to_save(QWebEngineDownloadRequest* request, QWidget* parent) {
  if (request->page() == nullptr || !is_app_origin(request->page()->url())) {
    request->cancel();
    return;
  }
  QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  if (dir.isEmpty() || !QDir().mkpath(dir)) dir = QString::fromStdString(config::data_dir().string());
  QString name = QFileInfo(request->downloadFileName()).fileName();
  if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
    name = QStringLiteral("download");

  QFileDialog dialog(parent);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setNameFilters({QStringLiteral("File JSON (*.json)"), QStringLiteral("Tutti i file (*)")});
  dialog.setDefaultSuffix(QFileInfo(name).suffix());
  dialog.setDirectory(dir);
  dialog.selectFile(name);
  // The request is settled before this handler returns: the dialog runs in here.
  const std::optional<QString> chosen = run_file_dialog(dialog, QStringLiteral("save-dialog"));
  if (!chosen) {
    request->cancel();
    return;
  }
  const QFileInfo target(*chosen);
  request->setDownloadDirectory(target.absolutePath());
  request->setDownloadFileName(target.fileName());
  request->accept();
}

}  // namespace mirvek::shell
