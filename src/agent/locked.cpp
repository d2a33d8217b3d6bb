/*
 * Counts the part sections open on each thread and aborts with a message on stderr when a second
 * opens or the push's turn is asked for.
 */
#include "agent/locked.h"

#include <cstdio>
#include <cstdlib>

namespace mirvek::agent::detail {

namespace {
// Thread-local, so each thread counts only its own sections.
thread_local int parts_held = 0;
}

void enter_part_section() {
  if (parts_held > 0) {
    std::fputs("agent state: a second part was locked while one was held\n", stderr);
    std::abort();
  }
  ++parts_held;
}

void leave_part_section() noexcept { --parts_held; }

void check_no_part_held() {
  if (parts_held > 0) {
    std::fputs("agent state: the push's turn was asked for while a part was held\n", stderr);
    std::abort();
  }
}

}  // namespace mirvek::agent::detail
