#include "shell/main_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPalette>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWheelEvent>
#include <QWindow>

#include "shell/context.h"
#include "shell/page_menu.h"
#include "shell/window_fit.h"

namespace mirvek::shell {

namespace {
// How often, and how long after the first show at most, the frame the window system adds is
// looked for. A window system that adds no frame leaves the wait to run out.
constexpr int kPlacementCheckMs = 250;
constexpr qint64 kPlacementGiveUpMs = 15000;
}  // namespace

MainWindow::MainWindow(const WindowSettings& settings, std::function<bool()> tray_usable, QWidget* parent)
    : QWidget(parent),
      view_(new QWebEngineView(this)),
      wanted_(settings.width, settings.height),
      minimum_(settings.min_width, settings.min_height),
      center_(settings.center),
      tray_usable_(std::move(tray_usable)) {
  setObjectName(settings.label);
  setWindowTitle(settings.title);
  fit_to_screen();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_);
  install_page_menu(view_);
  if (!settings.zoom_hotkeys) {
    // The view's keyboard and wheel input reach Chromium through child widgets made later.
    view_->installEventFilter(this);
    qApp->installEventFilter(this);
  }
}

void MainWindow::fit_to_screen() {
  const QScreen* screen = windowHandle() && windowHandle()->screen() ? windowHandle()->screen()
                                                                     : QGuiApplication::primaryScreen();
  if (screen == nullptr) {
    setMinimumSize(minimum_);
    resize(wanted_);
    return;
  }
  const QMargins frame = windowHandle() ? windowHandle()->frameMargins() : QMargins();
  const WindowFit fit = fit_window(wanted_, minimum_, frame, screen->availableGeometry());
  setMinimumSize(fit.minimum);
  if (center_) {
    setGeometry(fit.client);
  } else {
    resize(fit.client.size());
  }
}

void MainWindow::keep_first_placement_inside() {
  if (!placing_.isValid() || placed_ || !isVisible()) return;
  if (isMaximized() || isFullScreen()) return;
  const QScreen* screen = windowHandle() ? windowHandle()->screen() : nullptr;
  if (screen == nullptr) return;
  const QMargins frame = windowHandle()->frameMargins();
  if (window_inside(geometry(), frame, screen->availableGeometry())) return;
  fit_to_screen();
}

void MainWindow::watch_first_placement() {
  if (placed_) return;
  if (placing_.hasExpired(kPlacementGiveUpMs)) {
    placed_ = true;
    return;
  }
  keep_first_placement_inside();
  const QScreen* screen = windowHandle() ? windowHandle()->screen() : nullptr;
  if (isVisible() && screen != nullptr && !windowHandle()->frameMargins().isNull() &&
      window_inside(geometry(), windowHandle()->frameMargins(), screen->availableGeometry())) {
    placed_ = true;
    return;
  }
  QTimer::singleShot(kPlacementCheckMs, this, [this] { watch_first_placement(); });
}

void MainWindow::showEvent(QShowEvent* event) {
  // The page runs again before it is seen, and learns it is visible from the view.
  if (QWebEnginePage* page = view_->page();
      page && page->lifecycleState() != QWebEnginePage::LifecycleState::Active)
    page->setLifecycleState(QWebEnginePage::LifecycleState::Active);
  QWidget::showEvent(event);
  if (!placing_.isValid()) {
    placing_.start();
    QTimer::singleShot(0, this, [this] { watch_first_placement(); });
  }
}

void MainWindow::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  keep_first_placement_inside();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  keep_first_placement_inside();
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

void MainWindow::set_background(const QColor& color) {
  QPalette colors = palette();
  colors.setColor(QPalette::Window, color);
  setPalette(colors);
  setAutoFillBackground(true);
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
