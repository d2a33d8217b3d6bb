#pragma once
// The app's own origin. The bridge, navigation and downloads are allowed for it alone.
#include <QUrl>

namespace mirvek::shell {

inline constexpr char kAppScheme[] = "mirvek";
inline constexpr char kAppHost[] = "localhost";
// The first page the window loads.
inline constexpr char kAppStartUrl[] = "mirvek://localhost/index.html";

// True for mirvek://localhost with no port and no user info, whatever the path (and, in a
// development build only, for the development server http://localhost:1430).
bool is_app_origin(const QUrl& url);

}  // namespace mirvek::shell
