#include "shell/dialogs.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLibraryInfo>
#include <QLocale>
#include <QMimeDatabase>
#include <QStandardPaths>
#include <QTranslator>
#include <QTreeView>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>

#include "shell/origin.h"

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

namespace {

// The type Qt gives a folder: its own text, which its Italian translations leave in English.
constexpr const char* kFolderType = "Cartella";

// The dialog's own model writes sizes and dates in the machine's locale; the product speaks
// Italian whatever that is, so the two columns are written again in the application's locale,
// and a folder's type in Italian.
class ItalianFileColumns final : public QIdentityProxyModel {
 public:
  using QIdentityProxyModel::QIdentityProxyModel;

  QVariant data(const QModelIndex& index, int role) const override {
    const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
    if (role != Qt::DisplayRole || files == nullptr) return QIdentityProxyModel::data(index, role);
    const QModelIndex source = mapToSource(index);
    const QLocale locale;
    if (index.column() == kSizeColumn && !files->isDir(source))
      return locale.formattedDataSize(files->size(source));
    if (index.column() == kDateColumn)
      return locale.toString(files->lastModified(source), QLocale::ShortFormat);
    if (index.column() == kTypeColumn && files->isDir(source)) return QString::fromUtf8(kFolderType);
    return QIdentityProxyModel::data(index, role);
  }

 private:
  static constexpr int kSizeColumn = 1;
  static constexpr int kTypeColumn = 2;
  static constexpr int kDateColumn = 3;
};

// The dialog sizes its columns for English headers and values; the Italian headers ("Dimensione")
// are wider. Each column gets at least the width its header needs.
void fit_headers(QFileDialog& dialog) {
  for (auto* view : dialog.findChildren<QTreeView*>()) {
    QHeaderView* header = view->header();
    for (int i = 0; i < header->count(); ++i) {
      if (header->sectionResizeMode(i) != QHeaderView::Interactive) continue;
      const int needed = header->sectionSizeHint(i);
      if (header->sectionSize(i) < needed) header->resizeSection(i, needed);
    }
  }
}

}  // namespace

std::optional<QString> run_file_dialog(QFileDialog& dialog, const QString& name, const FileDialogHook& hook) {
  dialog.setWindowModality(Qt::ApplicationModal);
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setProxyModel(new ItalianFileColumns(&dialog));
  fit_headers(dialog);
  if (hook) hook(dialog, name);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty() || chosen.first().isEmpty()) return std::nullopt;
  return chosen.first();
}

void ask_where_to_save(QWebEngineDownloadRequest* request, QWidget* parent,
                       const std::filesystem::path& data_folder, const FileDialogHook& hook,
                       std::function<void(const QString&)> settled) {
  if (request->page() == nullptr || !is_app_origin(request->page()->url())) {
    request->cancel();
    return;
  }
  QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  if (dir.isEmpty() || !QDir().mkpath(dir)) dir = QString::fromStdString(data_folder.string());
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
  const std::optional<QString> chosen = run_file_dialog(dialog, QStringLiteral("save-dialog"), hook);
  if (!chosen) {
    request->cancel();
    settled(QStringLiteral("cancelled"));
    return;
  }
  const QFileInfo target(*chosen);
  request->setDownloadDirectory(target.absolutePath());
  request->setDownloadFileName(target.fileName());
  // Told only once the browser has written the file under its name, or given up. Past the dialog
  // nothing lets the operator cancel, so any other end is a failed write (the engine reports a
  // folder it cannot make as cancelled).
  QObject::connect(request, &QWebEngineDownloadRequest::isFinishedChanged, request,
                   [request, settled = std::move(settled)] {
                     if (!request->isFinished()) return;
                     const bool written = request->state() == QWebEngineDownloadRequest::DownloadCompleted;
                     settled(written ? QStringLiteral("saved") : QStringLiteral("failed"));
                   });
  request->accept();
}

QStringList choose_files_to_open(QWidget* parent, bool several, const QStringList& accepted_types,
                                 const FileDialogHook& hook) {
  // What the page accepts: ".json" as it is, "application/json" by the patterns of its type.
  QStringList patterns;
  const QMimeDatabase types;
  for (const QString& accepted : accepted_types) {
    if (accepted.startsWith(QLatin1Char('.'))) {
      patterns << QLatin1Char('*') + accepted;
    } else if (const QMimeType type = types.mimeTypeForName(accepted); type.isValid()) {
      patterns << type.globPatterns();
    }
  }
  patterns.removeDuplicates();
  QStringList filters;
  if (!patterns.isEmpty())
    filters << QStringLiteral("File accettati (%1)").arg(patterns.join(QLatin1Char(' ')));
  filters << QStringLiteral("Tutti i file (*)");

  QFileDialog dialog(parent);
  dialog.setWindowTitle(QStringLiteral("Apri"));
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(several ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  dialog.setNameFilters(filters);
  QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  if (!dir.isEmpty() && QFileInfo(dir).isDir()) dialog.setDirectory(dir);
  if (!run_file_dialog(dialog, QStringLiteral("open-dialog"), hook)) return {};
  return dialog.selectedFiles();
}

}  // namespace mirvek::shell
