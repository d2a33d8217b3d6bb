#pragma once
// Process start of the desktop agent. Does not come back: the process ends inside with the
// exit code of the run (0 after "Esci", 0 in a later launch, 101 on a fatal error).
#include "shell/hooks.h"

namespace mirvek::shell {

// `hooks` are empty in the shipped program (see hooks.h).
[[noreturn]] void run(int argc, char** argv, ShellHooks hooks = {});

}  // namespace mirvek::shell
