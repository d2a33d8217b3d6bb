/*
 * Makes writes fail with an error instead of raising SIGPIPE or SIGXFSZ.
 */
#include "common/process.h"

#include <csignal>

namespace mirvek {

void ignore_write_signals() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
  ::sigaction(SIGXFSZ, &sa, nullptr);
}

}  // namespace mirvek
