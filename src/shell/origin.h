#pragma once
// The app's own origin. The bridge, navigation and downloads are allowed for it alone.
#include <QUrl>

namespace mirvek::shell {

inline constexpr char kAppScheme[] = "mirvek";
inline constexpr char kAppHost[] = "localhost";
// The first page the window loads.
inline constexpr char kAppStartUrl[] = "mirvek://localhost/index.html";

// True for mirvek://localhost with no port and no user info, whatever the path.
bool is_app_origin(const QUrl& url);

}  // namespace mirvek::shell
