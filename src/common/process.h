#pragma once

namespace mirvek {

// A closed standard output or a reset socket must not kill the agent.
void ignore_sigpipe();

}  // namespace mirvek
