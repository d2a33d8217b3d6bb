#pragma once
// The operator's theme as the window and the page need it before the page's own code runs: the
// page learns the configuration only later, and until it paints, the window would show white.
#include <QColor>
#include <QString>
#include <filesystem>
#include <string>
#include <string_view>

class QWebEnginePage;

namespace mirvek::shell {

class MainWindow;

// The theme config.json names, read without the side effects of the agent's own load, which
// follows and logs a broken file and keeps it aside, once. Anything unreadable gives the default.
std::string configured_theme(const std::filesystem::path& data_folder);

// The page's background in `theme`: the light and dark `--bg-app` of the UI's stylesheet.
// "system" follows the desktop's palette; anything else is light.
QColor theme_background(std::string_view theme);

// Paints `window`, `page` and the engine's render widget in `window`'s view with `background`
// until the page paints itself. Called before the page is set on the view.
void paint_until_page_paints(MainWindow& window, QWebEnginePage& page, const QColor& background);

// The script, run before any of the page's (public/theme-init.js), that hands it the theme, so its
// first paint has it. Anything but "dark" and "system" the page takes as light, as it does the
// configuration's.
QString page_theme_script(std::string_view theme);

}  // namespace mirvek::shell
