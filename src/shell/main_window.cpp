#include "shell/main_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QVBoxLayout>
#include <QWebEngineView>
#include <QWheelEvent>

#include "shell/context.h"
#include "shell/page_menu.h"

namespace mirvek::shell {

MainWindow::MainWindow(const WindowSettings& settings, std::function<bool()> tray_usable, QWidget* parent)
    : QWidget(parent), view_(new QWebEngineView(this)), tray_usable_(std::move(tray_usable)) {
  setObjectName(settings.label);
  setWindowTitle(settings.title);
  setMinimumSize(settings.min_width, settings.min_height);
  resize(settings.width, settings.height);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_);
  install_page_menu(view_);
  if (settings.center) {
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect frame(QPoint(0, 0), size());
      frame.moveCenter(screen->availableGeometry().center());
      move(frame.topLeft());
    }
  }
  if (!settings.zoom_hotkeys) {
    // The view's keyboard and wheel input reach Chromium through child widgets made later.
    view_->installEventFilter(this);
    qApp->installEventFilter(this);
  }
}

void MainWindow::show_and_focus() {
  show();
  raise();
  activateWindow();
}

void MainWindow::show_unminimize_and_focus() {
  show();
  setWindowState(windowState() & ~Qt::WindowMinimized);
  raise();
  activateWindow();
}

void MainWindow::close_requested() {
  if (tray_usable_ && tray_usable_()) {
    hide();
  } else {
    showMinimized();
  }
}

void MainWindow::closeEvent(QCloseEvent* event) {
  event->ignore();
  close_requested();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  // Zoom by keyboard or Ctrl+wheel is off; only events inside this window are looked at.
  auto* widget = qobject_cast<QWidget*>(watched);
  if (widget == nullptr || widget->window() != this) return QWidget::eventFilter(watched, event);
  if (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->modifiers().testFlag(Qt::ControlModifier)) {
      switch (key->key()) {
        case Qt::Key_Plus:
        case Qt::Key_Minus:
        case Qt::Key_Equal:
        case Qt::Key_0:
          return true;
        default:
          break;
      }
    }
  } else if (event->type() == QEvent::Wheel) {
    if (static_cast<QWheelEvent*>(event)->modifiers().testFlag(Qt::ControlModifier)) return true;
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace mirvek::shell
