#pragma once
#include <QWidget>
#include <functional>

class QWebEngineView;

namespace mirvek::shell {

struct WindowSettings;

// The window "main". Its close button never ends the program: the window hides while a tray
// icon can bring it back, and minimizes when there is none, so "Esci" stays reachable.
class MainWindow final : public QWidget {
  Q_OBJECT
 public:
  MainWindow(const WindowSettings& settings, std::function<bool()> tray_usable, QWidget* parent = nullptr);

  QWebEngineView* view() const { return view_; }

  // "Apri" and a left click on the tray icon.
  void show_and_focus();
  // A second launch of the program.
  void show_unminimize_and_focus();
  // The close button, or the page's own close request.
  void close_requested();

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWebEngineView* view_;
  std::function<bool()> tray_usable_;
};

}  // namespace mirvek::shell
