// The floor of bench/idle_window.mjs: the least a Qt WebEngine tray application holds. One window
// showing a blank page, a tray icon, nothing else; the close button hides the window, as the
// agent's does. Run with the same environment as the agent (the engine reads its flags, sandbox
// and DevTools settings from it).
#include <QApplication>
#include <QCloseEvent>
#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QWebEngineView>

namespace {

// A window holding the view, as the agent's: closing it only hides it, and the page stays.
class Window final : public QWidget {
 protected:
  void closeEvent(QCloseEvent* event) override {
    event->ignore();
    hide();
  }
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QPixmap pixels(32, 32);
  pixels.fill(QColor(0x63, 0x5b, 0xff));
  QSystemTrayIcon tray{QIcon(pixels)};
  tray.show();
  Window window;
  window.setWindowTitle(QStringLiteral("Blank page floor"));
  window.resize(1160, 800);
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* view = new QWebEngineView(&window);
  layout->addWidget(view);
  // An empty document of its own, so a page process runs as it does for a real page (about:blank
  // alone may go without one).
  view->setHtml(QStringLiteral("<!doctype html><html><head><title>blank</title></head><body></body></html>"));
  window.show();
  return QApplication::exec();
}
