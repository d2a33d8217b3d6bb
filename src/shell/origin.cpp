#include "shell/origin.h"

namespace mirvek::shell {

bool is_app_origin(const QUrl& url) {
#ifdef MIRVEK_DEV_BUILD
  // A development build serves the page from the UI's development server instead.
  if (url.scheme() == QLatin1String("http") && url.host() == QLatin1String("localhost") &&
      url.port() == 1430 && url.userInfo().isEmpty()) {
    return true;
  }
#endif
  // QUrl lower-cases scheme and host itself, so "MIRVEK://LOCALHOST" is the same origin.
  return url.isValid() && url.scheme() == QLatin1String(kAppScheme) &&
         url.host() == QLatin1String(kAppHost) && url.port() == -1 && url.userInfo().isEmpty();
}

}  // namespace mirvek::shell
