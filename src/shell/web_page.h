#pragma once
#include <QWebEnginePage>

namespace mirvek::shell {

// The page of the window "main": it stays on the app's own origin and opens no other window.
class WebPage final : public QWebEnginePage {
  Q_OBJECT
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  QStringList chooseFiles(FileSelectionMode mode, const QStringList& old_files,
                          const QStringList& accepted_types) override;
};

}  // namespace mirvek::shell
