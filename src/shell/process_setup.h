#pragma once
// The process around the shell: how it ends, what becomes of Qt's fatal messages, and how malloc
// keeps the memory of a mostly idle application small.
#include <string_view>

class QObject;

namespace mirvek::shell {

// Ends the process with `code` at once. Detached threads may still run: no static destructor may
// race them.
[[noreturn]] void exit_now(int code);
// Writes `text` to standard error and ends the process with 101.
[[noreturn]] void fatal(std::string_view text);

// Qt's messages go to standard error; a fatal one (a platform Qt cannot start: no display, no
// plug-in) ends the process through fatal, after "error while running Mirvek 4 Cashlogy".
void install_qt_message_handler();

// Few shared malloc arenas and large blocks mapped on their own; called before any thread starts.
void tune_malloc();
// Gives the free pages inside every arena back to the system.
void release_free_heap();
// Releases the free heap every minute for as long as `owner` lives.
void release_free_heap_regularly(QObject* owner);

}  // namespace mirvek::shell
