#pragma once
// The application's fixed description, made once before the event loop starts and read-only
// afterwards: the window "main", the page's policy, the embedded assets and the icon.
#include <QImage>
#include <QString>
#include <string_view>

#include "shell/asset_table.h"

namespace mirvek::shell {

struct WindowSettings {
  QString label;
  QString title;
  QString url;  // the first page
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool center = true;
  bool zoom_hotkeys = false;
};

struct ApplicationContext {
  WindowSettings main_window;
  QImage default_window_icon;  // null when the icon cannot be loaded
  const AssetTable* assets = nullptr;
  std::string_view content_security_policy;
  QString dev_url;  // loaded instead of the assets only in a development build
};

inline constexpr char kDevUrl[] = "http://localhost:1430/";

ApplicationContext generate_context(const AssetTable& assets);

}  // namespace mirvek::shell
