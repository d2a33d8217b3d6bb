#pragma once
// The surroundings a test gives the code under test: a wall clock and a steady clock that move
// only when told, a named zone, a data folder and a pause that returns at once unless the test
// says what it does. Keep the object in place while anything holds its env().
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/env.h"
#include "common/local_zone.h"
#include "common/time.h"
#include "support/manual_clock.h"

namespace mirvek::testing {

class TestEnv {
 public:
  explicit TestEnv(std::filesystem::path data_folder, Instant now = Instant{1714730400, 0},
                   const std::string& zone_name = "UTC")
      : wall(now), folder_(std::move(data_folder)), zone_(zone_or_utc(zone_name)) {}
  TestEnv(const TestEnv&) = delete;
  TestEnv& operator=(const TestEnv&) = delete;

  Env env() const {
    return Env{wall, steady, *zone_, folder_, [this](std::chrono::milliseconds ms) {
                 if (on_pause) on_pause(ms);
               }};
  }
  const LocalZone& zone() const { return *zone_; }
  void set_zone(const std::string& name) { zone_ = zone_or_utc(name); }

  ManualClock wall;
  ManualClock steady{Instant{100, 0}};
  std::function<void(std::chrono::milliseconds)> on_pause;  // empty: a pause returns at once

 private:
  static std::shared_ptr<const LocalZone> zone_or_utc(const std::string& name) {
    auto zone = LocalZone::named(name);
    return zone ? zone : LocalZone::fixed(0);
  }

  std::filesystem::path folder_;
  std::shared_ptr<const LocalZone> zone_;
};

}  // namespace mirvek::testing
