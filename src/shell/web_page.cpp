#include "shell/web_page.h"

#include "shell/origin.h"

namespace mirvek::shell {

bool WebPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) { return is_app_origin(url); }

QWebEnginePage* WebPage::createWindow(WebWindowType) { return nullptr; }

}  // namespace mirvek::shell
