#pragma once
#include "shell/hooks.h"

class QWebEngineView;

namespace mirvek::shell {

// The page's right-click menu: none of the browser's (no navigation, no saving, no source), and
// in a text field or over selected text only the editing items, in Italian: "Taglia", "Copia",
// "Incolla", "Seleziona tutto". Outside a field only "Copia" and "Seleziona tutto" apply. `hook`,
// when set, sees each request's menu (see hooks.h).
void install_page_menu(QWebEngineView* view, PageMenuHook hook);

}  // namespace mirvek::shell
