#pragma once
// The capture folder of the desktop tests' executable: when MIRVEK_TEST_UI_CAPTURE names a folder,
// the shell writes there a picture and a JSON description of each file dialog and page menu it
// shows, and answers each file dialog from a file the test leaves in that folder, since a test
// cannot type into a native dialog reliably. Only the test executable links this.
#include <QJsonObject>
#include <QString>
#include <functional>
#include <optional>

class QFileDialog;
class QMenu;
class QWidget;

namespace mirvek::e2e::test_capture {

// The capture folder, or nothing in a normal run.
std::optional<QString> folder();

// Once `dialog` has been shown and has listed its folder, writes <name>.png and <name>.json and
// then answers it: with the path in <name>.answer (the file is removed), else by cancelling.
void answer_dialog_when_shown(QFileDialog& dialog, const QString& name);

// When MIRVEK_TEST_HOLD_PAGE is set, the page's first load waits until the test leaves page.go in
// the capture folder, so the window can be seen before its page; otherwise it starts at once.
// While it waits, the colour the engine's render widget clears its first frame with is written to
// render-first-frame.json ({"rgb": [r, g, b]}).
void load_page_when_released(std::function<void()> load);

// Writes context-menu-<n>.json (and .png when a menu is shown) for the n-th page menu request;
// `menu` is null when the request shows no menu.
void record_page_menu(QMenu* menu);

}  // namespace mirvek::e2e::test_capture
