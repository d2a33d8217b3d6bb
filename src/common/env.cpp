/*
 * Wires the system clocks and the process zone into an Env, with a pause that blocks the calling
 * thread for the whole wait.
 */
#include "common/env.h"

#include <thread>
#include <utility>

namespace mirvek {

Env system_env(std::filesystem::path data_folder) {
  return Env{system_clock(), steady_clock(), LocalZone::current(), std::move(data_folder),
             [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }};
}

}  // namespace mirvek
