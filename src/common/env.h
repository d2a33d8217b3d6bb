#pragma once
// What the code below the application takes from its surroundings: the clocks, the local zone,
// the data folder and how to wait. The application builds one from the system at start; tests
// build theirs from manual clocks, a named zone and a fresh folder. Nothing here is process-wide.
#include <chrono>
#include <filesystem>
#include <functional>

#include "common/local_zone.h"
#include "common/time.h"

namespace mirvek {

// How a wait is spent; the system's pause sleeps the calling thread.
using Pause = std::function<void(std::chrono::milliseconds)>;

struct Env {
  const Clock& wall;    // UTC wall clock
  const Clock& steady;  // monotonic: changes of the system time move nothing
  const LocalZone& zone;
  std::filesystem::path data_folder;
  Pause pause;
};

// The system clocks, the process zone (TZ or the system's) and a sleeping pause.
Env system_env(std::filesystem::path data_folder);

}  // namespace mirvek
