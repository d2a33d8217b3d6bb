/*
 * Keeps the page on the app's own origin by refusing every navigation that is_app_origin rejects,
 * and refuses every new window by returning null. Open-file choosers go to choose_files_to_open,
 * with the view's top-level window as parent and the stored hook.
 */
#include "shell/web_page.h"

#include <QWebEngineView>
#include <QWidget>
#include <utility>

#include "shell/dialogs.h"
#include "shell/origin.h"

namespace mirvek::shell {

WebPage::WebPage(QWebEngineProfile* profile, FileDialogHook file_dialog, QObject* parent)
    : QWebEnginePage(profile, parent), file_dialog_(std::move(file_dialog)) {}

bool WebPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) { return is_app_origin(url); }

QWebEnginePage* WebPage::createWindow(WebWindowType) { return nullptr; }

QStringList WebPage::chooseFiles(FileSelectionMode mode, const QStringList& old_files,
                                 const QStringList& accepted_types) {
  // Any other mode, such as save or folder upload, gets the base class's chooser.
  if (mode != FileSelectOpen && mode != FileSelectOpenMultiple)
    return QWebEnginePage::chooseFiles(mode, old_files, accepted_types);
  // forPage gives null when the page is in no view; the dialog then has no parent.
  QWidget* view = QWebEngineView::forPage(this);
  return choose_files_to_open(view ? view->window() : nullptr, mode == FileSelectOpenMultiple, accepted_types,
                              file_dialog_);
}

}  // namespace mirvek::shell
