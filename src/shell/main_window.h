#pragma once
#include <QElapsedTimer>
#include <QSize>
#include <QWidget>
#include <functional>

#include "shell/hooks.h"

class QColor;
class QWebEngineView;

namespace mirvek::shell {

struct WindowSettings;

// The window "main". Its close button never ends the program: the window hides while a tray
// icon can bring it back, and minimizes when there is none, so that the taskbar or a second launch
// still brings it back; the program then ends only from outside until a tray host shows the icon.
class MainWindow final : public QWidget {
  Q_OBJECT
 public:
  // `page_menu` sees the page's menus (see install_page_menu).
  MainWindow(const WindowSettings& settings, std::function<bool()> tray_usable, PageMenuHook page_menu,
             QWidget* parent = nullptr);

  QWebEngineView* view() const { return view_; }

  // The first show at start.
  void show_and_focus();
  // "Apri", a left click on the tray icon and a second launch: a minimized window comes back too.
  void show_unminimize_and_focus();
  // The colour the window shows where the page has not painted yet.
  void set_background(const QColor& color);
  // The close button, or the page's own close request.
  void close_requested();

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Sets the size and place for the screen's available area, with the frame as now known.
  void fit_to_screen();
  // The window system adds its frame only once the window is shown: until the placement has
  // settled, a window whose frame reaches outside the available area is fitted again.
  void keep_first_placement_inside();
  // Looks again at the first placement until the frame has come and the window is inside (on a
  // busy machine the frame can come seconds after the show), or until the wait is given up.
  void watch_first_placement();

  QWebEngineView* view_;
  QSize wanted_;
  QSize minimum_;
  bool center_;
  QElapsedTimer placing_;
  bool placed_ = false;  // the first placement has settled: later moves are the operator's
  std::function<bool()> tray_usable_;
};

}  // namespace mirvek::shell
