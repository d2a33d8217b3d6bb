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
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#if QT_CONFIG(xcb)
#include <xcb/xcb.h>
#endif

#include "shell/context.h"
#include "shell/page_menu.h"
#include "shell/window_fit.h"

namespace mirvek::shell {

namespace {
// How often, and how long after the first show at most, the frame the window system adds is
// looked for. A window system that adds no frame leaves the wait to run out.
constexpr int kPlacementCheckMs = 250;
constexpr qint64 kPlacementGiveUpMs = 15000;

#if QT_CONFIG(xcb)
// The X connection Qt draws on, or null off X11.
xcb_connection_t* x11_connection() {
  const auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 != nullptr ? x11->connection() : nullptr;
}

xcb_atom_t x11_atom(xcb_connection_t* connection, std::string_view name) {
  const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
      xcb_intern_atom_reply(connection,
                            xcb_intern_atom(connection, 0, static_cast<uint16_t>(name.size()), name.data()),
                            nullptr),
      &std::free);
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// Whether the window manager holds the window iconic, as the server says now: the WM_STATE
// property the window manager keeps on the window.
bool iconic_on_x11(xcb_connection_t* connection, xcb_window_t window) {
  const xcb_atom_t wm_state = x11_atom(connection, "WM_STATE");
  if (wm_state == XCB_ATOM_NONE) return false;
  const std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> state(
      xcb_get_property_reply(connection, xcb_get_property(connection, 0, window, wm_state, wm_state, 0, 1),
                             nullptr),
      &std::free);
  constexpr uint32_t kIconicState = 3;
  return state && state->format == 32 && xcb_get_property_value_length(state.get()) >= 4 &&
         *static_cast<const uint32_t*>(xcb_get_property_value(state.get())) == kIconicState;
}
#endif

// Brings the window back from the window manager and gives it the focus, asking the X server and
// the window manager directly; false off X11. Qt's own way cannot be trusted here: it learns of a
// minimize by the window manager from property changes it reads later, and can miss one for good,
// so its windowState() may say shown while the window is iconic and the restore does nothing; and
// its activation of a window it believes unmapped waits for the next map it hears of, which can
// come after the operator has minimized the window again and then brings it back unasked.
bool restore_and_activate_on_x11(WId id) {
#if QT_CONFIG(xcb)
  xcb_connection_t* connection = x11_connection();
  if (connection == nullptr) return false;
  const auto window = static_cast<xcb_window_t>(id);
  // The ICCCM's way back from iconic: the client maps the window again.
  if (iconic_on_x11(connection, window)) xcb_map_window(connection, window);
  // The EWMH request, as from a direct action of the operator (source 2): the window manager
  // restores the window if needed, raises it and gives it the focus.
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = x11_atom(connection, "_NET_ACTIVE_WINDOW");
  message.data.data32[0] = 2;
  message.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(connection, 0, screen->root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                 reinterpret_cast<const char*>(&message));
  xcb_flush(connection);
  return true;
#else
  (void)id;
  return false;
#endif
}
}  // namespace

MainWindow::MainWindow(const WindowSettings& settings, std::function<bool()> tray_usable,
                       PageMenuHook page_menu, QWidget* parent)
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
  install_page_menu(view_, std::move(page_menu));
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
  if (!restore_and_activate_on_x11(winId())) activateWindow();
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
