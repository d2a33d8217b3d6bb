// The application as the desktop tests run it: the shipped shell, plus settings of the tests
// read from the environment, which the shipped executable never reads:
//   MIRVEK_TEST_UI_CAPTURE      a folder where each file dialog and page menu is pictured and
//                               described, and each file dialog answered (see test_capture.h);
//   MIRVEK_TEST_HOLD_PAGE       with the capture folder: the page's first load waits for the test
//                               (see test_capture.h);
//   MIRVEK_TEST_SIMULATOR_PORT  the port the built-in simulator listens on instead of 18092, so a
//                               test never depends on that port being free.
#include "shell/app.h"
#include "shell/hooks.h"
#include "support/simulator_port_env.h"
#include "test_capture.h"

int main(int argc, char** argv) {
  namespace capture = mirvek::e2e::test_capture;
  mirvek::shell::ShellHooks hooks;
  if (capture::folder()) {
    hooks.file_dialog = [](QFileDialog& dialog, const QString& name) {
      capture::answer_dialog_when_shown(dialog, name);
    };
    hooks.page_menu = [](QMenu* menu) { capture::record_page_menu(menu); };
    hooks.first_load = [](std::function<void()> load) { capture::load_page_when_released(std::move(load)); };
  }
  hooks.simulator_port = mirvek::testing::simulator_port_from_env();
  mirvek::shell::run(argc, argv, std::move(hooks));
}
