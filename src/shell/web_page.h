#pragma once
#include <QWebEnginePage>

#include "shell/hooks.h"

namespace mirvek::shell {

// The page of the window "main": it stays on the app's own origin and opens no other window.
// `file_dialog` sees the page's file chooser (see run_file_dialog).
class WebPage final : public QWebEnginePage {
  Q_OBJECT
 public:
  WebPage(QWebEngineProfile* profile, FileDialogHook file_dialog, QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  QStringList chooseFiles(FileSelectionMode mode, const QStringList& old_files,
                          const QStringList& accepted_types) override;

 private:
  const FileDialogHook file_dialog_;
};

}  // namespace mirvek::shell
