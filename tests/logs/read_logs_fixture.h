#pragma once
// The read of a log folder as the agent calls it, on files built at test time: the fixture the
// tests of the folder walk and of each format's reader share.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/env.h"
#include "common/local_zone.h"
#include "config/config.h"
#include "logs/fixture.h"
#include "logs/reader.h"
#include "support/manual_clock.h"
#include "support/test_support.h"

namespace mirvek::logs {

inline constexpr std::int64_t kT0 = 1'700'000'000;  // 2023-11-14T22:13:20Z

// A log folder, a data folder and a fixed clock and zone (two hours east of UTC).
class ReadLogs : public ::testing::Test {
 protected:
  ReadLogs() : clock_(Instant{1'718'000'000, 0}), zone_(LocalZone::fixed(2 * 3600)) {
    config_.enabled = true;
    config_.folder = logs_.path().string();
  }

  // The reader's surroundings: the fixed clock and zone, the data folder; it never pauses.
  Env env() const {
    return Env{clock_, clock_, *zone_, data_.path(), [](std::chrono::milliseconds) {}};
  }

  Result<LogsReadResult> read() { return read_logs(config_, env()); }

  // Reads, expects success, and commits the state as the agent does after queueing.
  LogsReadResult read_and_commit() {
    auto r = read();
    EXPECT_TRUE(r.has_value()) << r.error();
    if (!r) return {};
    if (r->state_update) {
      auto committed = commit_logs_state(*r->state_update, data_.path());
      EXPECT_TRUE(committed.has_value()) << committed.error();
    }
    return std::move(*r);
  }

  // One read cycle as the agent runs it, with `memory` living as long as the process: every file's
  // records queued and handed over (committed only when the caller commits). The events read.
  std::vector<parse::EventPayload> read_cycle(LogsState& memory, LogsReadSizes sizes = {}) {
    std::vector<parse::EventPayload> events;
    std::uint64_t queued = 0;
    auto read = read_logs_each(
        config_, env(),
        [&](LogsPart& part) {
          queued += part.events.size() + part.snapshots.size();
          for (auto& e : part.events) events.push_back(std::move(e));
          if (part.file_end)
            memory.handed(HandedFile{part.mark, part.tail_line, part.held_line != 0, part.seen_at,
                                     part.commit.has_value(), part.checkpoint},
                          queued);
        },
        sizes, &memory);
    EXPECT_TRUE(read.has_value()) << read.error();
    return events;
  }

  // The raw texts of `events`.
  static std::vector<std::string> raws_of(const std::vector<parse::EventPayload>& events) {
    std::vector<std::string> raws;
    for (const auto& e : events) raws.emplace_back(e.raw.text() != nullptr ? *e.raw.text() : "");
    return raws;
  }

  fs::path state_path() const { return data_ / "logs-state.json"; }

  TempDir logs_;
  TempDir data_;
  ManualClock clock_;
  std::shared_ptr<const LocalZone> zone_;
  config::LogsConfig config_;
};

}  // namespace mirvek::logs
