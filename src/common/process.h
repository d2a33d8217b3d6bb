#pragma once

namespace mirvek {

// A closed standard output or a reset socket (SIGPIPE), or a file-size limit reached (SIGXFSZ),
// must not kill the agent: the write fails instead, and the failure is reported as any other.
void ignore_write_signals();

}  // namespace mirvek
