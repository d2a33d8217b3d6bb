#include "shell/origin.h"

namespace mirvek::shell {

bool is_app_origin(const QUrl& url) {
  // QUrl lower-cases scheme and host itself, so "MIRVEK://LOCALHOST" is the same origin.
  return url.isValid() && url.scheme() == QLatin1String(kAppScheme) && url.host() == QLatin1String(kAppHost) &&
         url.port() == -1 && url.userInfo().isEmpty();
}

}  // namespace mirvek::shell
