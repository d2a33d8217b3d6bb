#pragma once

class QWebEnginePage;

namespace mirvek::shell {

// Hidden to the tray (or minimized), the page is hidden by its view and frozen as well: its timers
// and scripts stop until it is seen again (the agent's own reads and pushes do not run in it). Seen
// again, it runs. The engine may refuse the freeze (it does while DevTools is attached to the page)
// and tells only its log, so the state is looked at after each ask, and asked for again, less often
// each time, until it holds or the page is seen again.
void freeze_page_while_hidden(QWebEnginePage* page);

}  // namespace mirvek::shell
