#include "shell/theme.h"

#include <QChildEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QQuickWidget>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "common/fd.h"
#include "config/config.h"
#include "shell/main_window.h"

namespace mirvek::shell {

namespace {

// The engine draws the page into a render widget it adds to the view; until the engine hands
// that widget the page's background, it clears to white, which a busy machine shows for seconds.
// The widget takes the theme's background as it is polished, before its first paint.
class RenderWidgetBackground : public QObject {
 public:
  RenderWidgetBackground(QColor color, QObject* parent) : QObject(parent), color_(color) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::ChildPolished) {
      if (auto* render = qobject_cast<QQuickWidget*>(static_cast<QChildEvent*>(event)->child()))
        render->setClearColor(color_);
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  QColor color_;
};

}  // namespace

std::string configured_theme(const std::filesystem::path& data_folder) {
  std::string bytes;
  if (read_file_all(data_folder / config::kConfigFileName, bytes) == 0) {
    if (auto decoded = config::config_from_text(bytes)) return std::move(decoded->system.theme);
  }
  return config::Config{}.system.theme;
}

QColor theme_background(std::string_view theme) {
  static constexpr QRgb kLight = 0xf7f9fc;
  static constexpr QRgb kDark = 0x0f1219;
  bool dark = theme == "dark";
  if (theme == "system") {
    const QPalette palette = QGuiApplication::palette();
    dark = palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
  }
  return QColor(dark ? kDark : kLight);
}

void paint_until_page_paints(MainWindow& window, QWebEnginePage& page, const QColor& background) {
  page.setBackgroundColor(background);
  window.set_background(background);
  window.view()->installEventFilter(new RenderWidgetBackground(background, window.view()));
}

QString page_theme_script(std::string_view theme) {
  const std::string_view handed = theme == "dark" || theme == "system" ? theme : "light";
  return QStringLiteral("window.__MIRVEK_THEME__ = '%1';")
      .arg(QString::fromUtf8(handed.data(), static_cast<qsizetype>(handed.size())));
}

}  // namespace mirvek::shell
