/*
 * Keeps one set of hooks for the process; tests replace it, and every shell_hooks() caller sees
 * the change.
 */
#include "shell/hooks.h"

namespace mirvek::shell {

namespace {
ShellHooks& hooks_of_run() {
  static ShellHooks hooks;
  return hooks;
}
}  // namespace

const ShellHooks& shell_hooks() { return hooks_of_run(); }

void TEST_set_shell_hooks(ShellHooks hooks) { hooks_of_run() = std::move(hooks); }

}  // namespace mirvek::shell
