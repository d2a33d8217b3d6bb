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
};

}  // namespace mirvek::shell
