/*
 * Tests for the agent's worker: when WorkerSchedule finds reads and pushes due and how long it
 * sleeps until the next one. They also cover run_worker_loop under simulated time, WorkerWake, and
 * manual and concurrent syncs. The schedule tests call decide and until_next directly at chosen
 * instants. The loop tests give run_worker_loop a keep-going callback and a wait built by
 * SimulatedTime, which moves the fixture's steady and wall clocks together and runs scheduled
 * actions, such as a configuration save, partway through a wait. The last tests run real threads
 * against a TestApiServer to check that no record is lost or sent twice.
 */
#include "agent/worker.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "agent/read_cycle.h"
#include "agent_fixture.h"
#include "config/data_dir.h"
#include "support/manual_clock.h"
#include "support/queue_records.h"
#include "support/sample_records.h"
#include "support/test_api_server.h"

namespace mirvek::agent {
namespace {

// Sets only the read interval, the source priority and the push interval, and leaves every other
// field at its default.
config::Config schedule_config(std::uint64_t poll, std::string priority, std::uint64_t push) {
  config::Config c;
  c.source.connector.pollIntervalSecs = poll;
  c.source.priority = std::move(priority);
  c.destination.pushIntervalSecs = push;
  return c;
}

// Each entry is the pass time truncated to whole seconds, so a run at 12.5 s is stored as 12.
struct Runs {
  std::vector<std::int64_t> reads;  // whole seconds after the start
  std::vector<std::int64_t> pushes;
};

// Passes every 500 ms from `start` for `seconds`, with work that takes no time.
Runs simulate(WorkerSchedule& schedule, Instant start, const config::Config& c, std::int64_t seconds,
              std::int64_t offset_ms = 0) {
  Runs runs;
  // The bound is inclusive, so 7 seconds gives 15 passes: 0, 500, and so on up to 7000 ms.
  for (std::int64_t ms = offset_ms; ms <= offset_ms + seconds * 1000; ms += 500) {
    const Decision d = schedule.decide(add_millis(start, ms), c);
    if (d.read) runs.reads.push_back(ms / 1000);
    if (d.push) runs.pushes.push_back(ms / 1000);
  }
  return runs;
}

TEST(WorkerSchedule, IntervalsFollowPriorityAndFloors) {
  struct Case {
    config::Config config;
    std::int64_t seconds;
    std::vector<std::int64_t> reads, pushes;
  };
  const Instant start{1000, 0};
  // The rows show that logs_only raises a 2 s read interval to 30 s but leaves 45 s alone.
  // Priority matching is exact, so LOGS_ONLY and an unknown word still read every 2 s. Push
  // intervals of 0 and 9 both run every 10 s.
  for (const auto& c : std::vector<Case>{
           {schedule_config(2, "connector_first", 60), 7, {0, 2, 4, 6}, {0}},
           {schedule_config(2, "logs_only", 60), 65, {0, 30, 60}, {0, 60}},
           {schedule_config(45, "logs_only", 60), 95, {0, 45, 90}, {0, 60}},
           {schedule_config(45, "connector_first", 60), 95, {0, 45, 90}, {0, 60}},
           {schedule_config(2, "LOGS_ONLY", 60), 5, {0, 2, 4}, {0}},
           {schedule_config(2, "qualcosa", 60), 5, {0, 2, 4}, {0}},
           {schedule_config(5, "connector_first", 0), 21, {0, 5, 10, 15, 20}, {0, 10, 20}},
           {schedule_config(5, "connector_first", 9), 21, {0, 5, 10, 15, 20}, {0, 10, 20}},
           {schedule_config(3600, "connector_first", 3600), 3601, {0, 3600}, {0, 3600}},
       }) {
    WorkerSchedule schedule(start);
    const Runs runs = simulate(schedule, start, c.config, c.seconds);
    EXPECT_EQ(runs.reads, c.reads) << c.config.source.priority.text() << " "
                                   << c.config.source.connector.pollIntervalSecs;
    EXPECT_EQ(runs.pushes, c.pushes) << c.config.destination.pushIntervalSecs;
  }
}

Instant plus_ns(Instant t, std::int64_t ns) {
  const std::int64_t total = static_cast<std::int64_t>(t.nanos) + ns;
  // The division floors, so nanos stays in [0, 1e9) when the total is negative. For example, t =
  // {5, 100} and ns = -200 give total = -100 and secs = -1, which yields {4, 999999900}.
  const std::int64_t secs = total >= 0 ? total / 1'000'000'000 : (total - 999'999'999) / 1'000'000'000;
  return Instant{t.secs + secs, static_cast<std::uint32_t>(total - secs * 1'000'000'000)};
}

// Passes only when the schedule says a run is due: each wait lasts until_next, work takes no time.
// Also counts the passes that found nothing to run.
Runs simulate_sleeping(WorkerSchedule& schedule, Instant start, const config::Config& c, std::int64_t seconds,
                       int& idle_passes) {
  Runs runs;
  const std::int64_t end_ns = seconds * 1'000'000'000;
  for (std::int64_t ns = 0; ns <= end_ns;) {
    const Instant now = plus_ns(start, ns);
    const Decision d = schedule.decide(now, c);
    if (d.read) runs.reads.push_back(ns / 1'000'000'000);
    if (d.push) runs.pushes.push_back(ns / 1'000'000'000);
    if (!d.read && !d.push) ++idle_passes;
    // The next pass is placed exactly at until_next, so a pass that finds nothing due would show
    // that the wait was too short.
    const std::int64_t wait = schedule.until_next(now, c).count();
    EXPECT_GT(wait, 0) << "a run just made is never due again at once";
    // Stops on a zero or negative wait, which would otherwise repeat the same instant forever.
    if (wait <= 0) break;
    ns += wait;
  }
  return runs;
}

TEST(WorkerSchedule, SleepingUntilTheNextRunKeepsEveryRunTimeAndWakesForNothingElse) {
  struct Case {
    config::Config config;
    std::int64_t seconds;
    std::vector<std::int64_t> reads, pushes;
  };
  // The quarter-second offset checks that due times follow the start's fraction rather than whole
  // clock seconds.
  const Instant start{1000, 250'000'000};
  // The 7200 s row pushes first at 3600 s and then every 7200 s. The last row's interval is close
  // to the top of uint64, yet it gives no push in two hours and every wait stays positive.
  for (const auto& c : std::vector<Case>{
           {schedule_config(5, "connector_first", 60),
            125,
            {0,  5,  10, 15, 20, 25, 30, 35,  40,  45,  50,  55,  60,
             65, 70, 75, 80, 85, 90, 95, 100, 105, 110, 115, 120, 125},
            {0, 60, 120}},
           {schedule_config(2, "logs_only", 60), 125, {0, 30, 60, 90, 120}, {0, 60, 120}},
           {schedule_config(45, "connector_first", 60), 185, {0, 45, 90, 135, 180}, {0, 60, 120, 180}},
           {schedule_config(7, "qualcosa", 0), 30, {0, 7, 14, 21, 28}, {0, 10, 20, 30}},
           {schedule_config(3600, "connector_first", 3600), 7200, {0, 3600, 7200}, {0, 3600, 7200}},
           {schedule_config(3600, "connector_first", 7200), 10800, {0, 3600, 7200, 10800}, {3600, 10800}},
           {schedule_config(3600, "connector_first", 18'000'000'000'000'000'000ULL),
            7200,
            {0, 3600, 7200},
            {}},
       }) {
    WorkerSchedule schedule(start);
    int idle_passes = 0;
    const Runs runs = simulate_sleeping(schedule, start, c.config, c.seconds, idle_passes);
    const std::string label = fmt::format("poll {} {} push {}", c.config.source.connector.pollIntervalSecs,
                                          c.config.source.priority, c.config.destination.pushIntervalSecs);
    EXPECT_EQ(runs.reads, c.reads) << label;
    EXPECT_EQ(runs.pushes, c.pushes) << label;
    EXPECT_EQ(idle_passes, 0) << label;
  }
}

TEST(WorkerSchedule, NextRunIsTheEarlierDueTimeCountedToTheNanosecond) {
  const Instant start{1000, 500'000'000};
  WorkerSchedule schedule(start);
  const auto c = schedule_config(5, "connector_first", 60);
  // Before any run, both first runs are due, so nothing is waited for.
  EXPECT_EQ(schedule.until_next(start, c).count(), 0) << "both first runs are due at once";
  ASSERT_EQ(schedule.decide(start, c), (Decision{true, true}));
  EXPECT_EQ(schedule.until_next(start, c).count(), 5'000'000'000);
  // The read is due at 1005.5 s, five seconds after start, so one nanosecond earlier leaves
  // exactly 1 ns to wait.
  EXPECT_EQ(schedule.until_next(Instant{1005, 499'999'999}, c).count(), 1);
  EXPECT_EQ(schedule.until_next(Instant{1005, 500'000'000}, c).count(), 0);
  EXPECT_EQ(schedule.until_next(Instant{1009, 0}, c).count(), 0) << "overdue is due now";
  // A shorter interval brings the next run nearer; a longer one pushes it away.
  EXPECT_EQ(
      schedule.until_next(Instant{1002, 500'000'000}, schedule_config(2, "connector_first", 60)).count(), 0);
  // With reads every 30 s and pushes every 20 s, the nearer due time wins: the push, 20 s away.
  EXPECT_EQ(schedule.until_next(start, schedule_config(30, "connector_first", 20)).count(), 20'000'000'000);
}

TEST(WorkerSchedule, ElapsedSecondsDropTheirFractionExactly) {
  const Instant start{1000, 500'000'000};
  WorkerSchedule schedule(start);
  const auto c = schedule_config(5, "connector_first", 60);
  ASSERT_TRUE(schedule.decide(start, c).read);
  // Here 1005.499999999 minus 1000.5 is 4.999999999 s, which counts as 4 whole seconds and so is
  // below the 5 s interval.
  EXPECT_FALSE(schedule.decide(Instant{1005, 499'999'999}, c).read) << "4.999999999 s is 4 whole seconds";
  EXPECT_TRUE(schedule.decide(Instant{1005, 500'000'000}, c).read);
}

TEST(WorkerSchedule, LongPushIntervalFirstRunsOneHourBeforeItsFullInterval) {
  const Instant start{50, 0};  // a few seconds after boot: the monotonic clock is still small
  WorkerSchedule schedule(start);
  // With a 7200 s push interval, the first push comes at 3600 s instead of at the start, and later
  // pushes follow every 7200 s after that.
  const auto c = schedule_config(5, "connector_first", 7200);
  EXPECT_EQ(schedule.decide(start, c), (Decision{true, false}));
  EXPECT_EQ(schedule.decide(add_millis(start, 3599'500), c).push, false);
  EXPECT_EQ(schedule.decide(add_millis(start, 3600'000), c).push, true);
  EXPECT_EQ(schedule.decide(add_millis(start, 3600'000 + 7199'500), c).push, false);
  EXPECT_EQ(schedule.decide(add_millis(start, 3600'000 + 7200'000), c).push, true);
}

TEST(WorkerSchedule, SlowReadIsFollowedAtTheNextPassAndShortenedIntervalTakesEffectAtOnce) {
  const Instant start{1000, 0};
  WorkerSchedule schedule(start);
  auto c = schedule_config(5, "connector_first", 60);
  EXPECT_TRUE(schedule.decide(start, c).read);
  // The read took 12 s; the next pass comes 500 ms after it ended.
  EXPECT_TRUE(schedule.decide(add_millis(start, 12'500), c).read);
  // This pass is only 0.5 s after the read at 12.5 s, so the overrun brings no catch-up read.
  EXPECT_FALSE(schedule.decide(add_millis(start, 13'000), c).read);
  // 30 s after the last push the interval drops from 60 to 10: due at the next pass.
  EXPECT_FALSE(schedule.decide(add_millis(start, 30'000), c).push);
  c.destination.pushIntervalSecs = 10;
  // With 30.5 s elapsed since the push at 0 s, the new 10 s interval is already exceeded.
  EXPECT_TRUE(schedule.decide(add_millis(start, 30'500), c).push);
}

// The worker's waits on the fixture's clocks, and what other threads do meanwhile. A wait moves
// both clocks to its end or, when an action that falls within it rings the state's wake, to that
// action, and ends there. Times are milliseconds after the start.
class SimulatedTime {
 public:
  // Both clocks advance from their own starting readings by the same amount, so simulated time 0
  // is each clock's value at construction.
  SimulatedTime(AgentState& state, ManualClock& steady, ManualClock& wall)
      : state_(state), steady_(steady), wall_(wall), steady_start_(steady.now()), wall_start_(wall.now()) {}

  // Runs `action` when a wait reaches `ms`.
  void at(std::int64_t ms, std::function<void()> action) {
    // The multimap keeps actions set for the same time in the order they were added.
    actions_.emplace(ms * 1'000'000, std::move(action));
  }

  WorkerWait wait() {
    // Each call records the requested length and runs every action that falls before the wait's
    // end, in time order. The first action that changes the wake count from seen ends the wait at
    // that action's time.
    return [this](std::uint64_t seen, std::chrono::nanoseconds timeout) {
      asked_ms.push_back(timeout.count() / 1'000'000);
      const std::int64_t end = now_ns_ + timeout.count();
      while (!actions_.empty() && actions_.begin()->first <= end) {
        // The action is moved out before erase, because erasing destroys the stored function.
        auto action = std::move(actions_.begin()->second);
        // An action set for a time already passed runs at the current time instead of moving the
        // clocks back.
        move_to(std::max(now_ns_, actions_.begin()->first));
        actions_.erase(actions_.begin());
        action();
        if (state_.wake.count() != seen) {
          woken_at_ms.push_back(now_ms());
          return;
        }
      }
      // No action rang the wake, so the wait lasts its full length.
      move_to(end);
    };
  }

  std::int64_t now_ms() const { return now_ns_ / 1'000'000; }

  std::vector<std::int64_t> asked_ms;     // the length of every wait
  std::vector<std::int64_t> woken_at_ms;  // where waits ended early

 private:
  void move_to(std::int64_t ns) {
    now_ns_ = ns;
    steady_.set(plus_ns(steady_start_, ns));
    wall_.set(plus_ns(wall_start_, ns));
  }

  AgentState& state_;
  ManualClock& steady_;
  ManualClock& wall_;
  Instant steady_start_;
  Instant wall_start_;
  std::int64_t now_ns_ = 0;
  std::multimap<std::int64_t, std::function<void()>> actions_;
};

class WorkerLoopTest : public testing::AgentFixture {
 protected:
  // Passes of the loop, each with the simulated time at its start.
  std::vector<std::int64_t> passes_ms;

  // Runs the loop until a pass would start at or after `end_ms`.
  void run_until(SimulatedTime& time, std::int64_t end_ms) {
    run_worker_loop(
        state,
        [&] {
          // A pass that would start at or after end_ms ends the loop. The wait that came before it
          // is still recorded in asked_ms.
          if (time.now_ms() >= end_ms) return false;
          passes_ms.push_back(time.now_ms());
          return true;
        },
        time.wait());
  }

  // Saves the configuration as the page's save does: the file, then the state loads it afresh.
  void save(const config::Config& c) {
    // The state reloads only after the file is written, so the reload reads the new values.
    ASSERT_TRUE(config::write_config_file(c, config::data_dir()));
    reload_config_and_token(*state);
  }
};

TEST_F(WorkerLoopTest, LoopReadsThenPushesOnScheduleAndWakesOnlyWhenARunIsDue) {
  connector.reply("#T#1#", "#0#125000#95000#30000#");
  mirvek::testing::TestApiServer server;
  config::Config c = base_config();
  c.source.connector.pollIntervalSecs = 5;
  c.destination.pushIntervalSecs = 10;
  c.destination.apiUrl = server.base_url();
  c.source.connector.readEvents = false;
  make_state(c, std::string("tok-1234567890abcdef"));
  SimulatedTime time(*state, monotonic, clock);

  run_until(time, 12'000);

  EXPECT_EQ(passes_ms, (std::vector<std::int64_t>{0, 5'000, 10'000})) << "no pass between the runs";
  // The third wait of 5000 ms follows the pass at 10 s. It ends at 15 s, past the 12 s limit, so
  // no fourth pass runs.
  EXPECT_EQ(time.asked_ms, (std::vector<std::int64_t>{5'000, 5'000, 5'000}));
  EXPECT_TRUE(time.woken_at_ms.empty());
  EXPECT_EQ(status().cycles, 3u) << "reads at 0, 5 and 10 s";
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u) << "pushes at 0 and 10 s; the second finds the queue empty";
  EXPECT_EQ(Json::parse(seen[0].body)["snapshots"].size(), 1u) << "the read of the same pass came first";
  EXPECT_EQ(state->queue.length(), 0u);
}

TEST_F(WorkerLoopTest, IdleAgentSleepsAWholeIntervalAndQueuedRecordsStillLeaveOnTime) {
  // One read an hour; the two records already queued and the read's snapshot go one a push, 60 s
  // apart.
  connector.reply("#T#1#", "#0#125000#95000#30000#");
  mirvek::testing::TestApiServer server;
  config::Config c = base_config();
  c.source.connector.readEvents = false;
  c.source.connector.pollIntervalSecs = 3600;
  c.destination.pushIntervalSecs = 60;
  c.destination.apiUrl = server.base_url();
  // A batch size of 1 lets one record leave per push: the two queued events plus the read's
  // snapshot make three pushes, at 0, 60 and 120 s.
  c.destination.batchSize = 1;
  make_state(c, std::string("tok-1234567890abcdef"));
  for (const char* id : {"e1", "e2"}) {
    const parse::EventPayload e =
        mirvek::testing::sample_deposit(id, "2024-05-03T09:00:00+00:00", 100, "riga");
    state->queue.with([&](OutboundQueue& q) { push_record(q, queue_record_of(e)); });
  }
  SimulatedTime time(*state, monotonic, clock);

  run_until(time, 600'000);

  std::vector<std::int64_t> every_minute;
  for (std::int64_t ms = 0; ms < 600'000; ms += 60'000) every_minute.push_back(ms);
  // The waits are sized by until_next to the 60 s push interval, since the 3600 s read is never
  // nearer.
  EXPECT_EQ(passes_ms, every_minute) << "ten passes in ten minutes, not 1200";
  EXPECT_EQ(server.request_count(), 3u) << "one batch at 0, 60 and 120 s";
  EXPECT_EQ(state->queue.length(), 0u);
  EXPECT_EQ(status().cycles, 1u) << "the one read, at 0 s";
}

TEST_F(WorkerLoopTest, ConfigurationSavedWhileTheWorkerSleepsTakesEffectAtOnce) {
  struct Case {
    const char* what;
    std::uint64_t poll, push;  // saved at 7 s, after runs at 0 s with 60 s intervals
    std::vector<std::int64_t> passes, waits;
    std::size_t cycles;
  };
  connector.reply("#T#1#", "#0#125000#95000#30000#");
  // In the first case, the read at 7 s comes 7 s after the last read, which is past the new 2 s
  // interval. Reads then follow at 9 and 11 s, making four cycles. In the second case, the push at
  // 0 s plus 10 s leaves a 3000 ms wait from 7 s. In the third case, the read is due at 120 s,
  // which is 113000 ms after 7 s.
  for (const auto& k : std::vector<Case>{
           {"a shorter read interval: a read at once",
            2,
            60,
            {0, 7'000, 9'000, 11'000},
            {60'000, 2'000, 2'000, 2'000},
            4},
           {"a shorter push interval: the push at 10 s, counted from the push at 0 s",
            60,
            10,
            {0, 7'000, 10'000},
            {60'000, 3'000, 10'000},
            1},
           {"longer intervals: nothing due, the read 120 s after the last",
            120,
            600,
            {0, 7'000},
            {60'000, 113'000},
            1},
       }) {
    SCOPED_TRACE(k.what);
    passes_ms.clear();
    mirvek::testing::TestApiServer server;
    config::Config c = base_config();
    c.source.connector.pollIntervalSecs = 60;
    c.source.connector.readEvents = false;
    c.destination.pushIntervalSecs = 60;
    c.destination.apiUrl = server.base_url();
    make_state(c, std::string("tok-1234567890abcdef"));
    SimulatedTime time(*state, monotonic, clock);
    config::Config saved = c;
    saved.source.connector.pollIntervalSecs = k.poll;
    saved.destination.pushIntervalSecs = k.push;
    // The saved configuration makes the wait that started at 0 s end early at 7 s.
    time.at(7'000, [&] { save(saved); });

    run_until(time, 12'000);

    EXPECT_EQ(time.woken_at_ms, (std::vector<std::int64_t>{7'000}));
    EXPECT_EQ(passes_ms, k.passes);
    EXPECT_EQ(time.asked_ms, k.waits);
    EXPECT_EQ(status().cycles, k.cycles);
  }
}

TEST_F(WorkerLoopTest, WhatDoesNotChangeTheScheduleDoesNotWakeTheWorker) {
  connector.reply("#T#1#", "#0#125000#95000#30000#");
  mirvek::testing::TestApiServer server;
  config::Config c = base_config();
  c.source.connector.readEvents = false;
  c.source.connector.pollIntervalSecs = 30;
  c.destination.pushIntervalSecs = 60;
  c.destination.apiUrl = server.base_url();
  // No token is given here, so nothing can be pushed before the token appears at 5 s.
  make_state(c);
  SimulatedTime time(*state, monotonic, clock);
  // A manual sync and a token stored meanwhile leave the worker's times as they were.
  time.at(4'000, [&] { sync_thread_main(state); });
  time.at(5'000, [&] { state->token.replace(std::string("tok-1234567890abcdef")); });

  run_until(time, 61'000);

  EXPECT_TRUE(time.woken_at_ms.empty());
  EXPECT_EQ(passes_ms, (std::vector<std::int64_t>{0, 30'000, 60'000}));
  EXPECT_EQ(status().cycles, 4u) << "the worker's three reads and the sync's";
  EXPECT_EQ(server.request_count(), 1u) << "the push at 60 s found the token and sent the snapshot";
}

TEST_F(WorkerLoopTest, StopRequestedWhileTheWorkerSleepsEndsTheLoopAtOnce) {
  config::Config c = base_config();
  c.source.connector.enabled = false;
  c.source.priority = "connector_only";
  c.source.connector.pollIntervalSecs = 3600;
  c.destination.pushIntervalSecs = 3600;
  make_state(c);
  SimulatedTime time(*state, monotonic, clock);
  bool stop = false;
  // The flag is set before the wake rings, so the pass that follows the ended wait already sees
  // the stop.
  time.at(3'000, [&] {
    stop = true;
    state->wake.notify();
  });
  int passes = 0;
  run_worker_loop(
      state,
      [&] {
        if (stop) return false;
        ++passes;
        return true;
      },
      time.wait());
  EXPECT_EQ(passes, 1);
  // One pass ran at 0 s; the callback returned false after the wait ended at 3 s, so the loop
  // stopped there.
  EXPECT_EQ(time.now_ms(), 3'000) << "the hour's wait ended with the stop";
}

TEST(WorkerWake, NotificationEndsAWaitAtOnceWhetherItCameBeforeOrDuringIt) {
  WorkerWake wake;
  // A wait with zero timeout and an unchanged count returns false.
  EXPECT_FALSE(wake.wait(wake.count(), std::chrono::nanoseconds::zero())) << "nothing rang";
  const std::uint64_t seen = wake.count();
  wake.notify();
  // The count already differs from seen, so the wait returns true at once without using its hour.
  EXPECT_TRUE(wake.wait(seen, std::chrono::hours(1))) << "rung between the note and the wait";
  EXPECT_EQ(wake.count(), seen + 1);

  // From another thread while the wait is on: an hour's wait ends with the notification.
  const std::uint64_t now_seen = wake.count();
  std::promise<bool> result;
  std::thread waiter([&] { result.set_value(wake.wait(now_seen, std::chrono::hours(1))); });
  wake.notify();
  waiter.join();
  EXPECT_TRUE(result.get_future().get());
}

TEST_F(WorkerLoopTest, ApplicationsWaitEndsForASavedConfigurationAndForAStop) {
  // The loop on its own thread with the application's wait. The steady clock stands still, so
  // each wait lasts its whole length (an hour, then half an hour) unless something rings; a
  // missed wake shows as this test running into its time limit.
  config::Config c = base_config();
  c.source.connector.enabled = false;
  c.source.priority = "connector_only";
  c.source.connector.pollIntervalSecs = 3600;
  c.destination.pushIntervalSecs = 3600;
  make_state(c);
  // The flag is atomic because the main thread writes it while the worker thread reads it.
  std::atomic<bool> stop = false;
  int passes = 0;
  std::vector<std::chrono::nanoseconds> asked;
  // Each promise tells the main thread that the worker has entered its first or second wait, so
  // the save and the stop both arrive during a wait.
  std::promise<void> waiting[2];
  std::thread worker([&] {
    run_worker_loop(
        state,
        [&] {
          if (stop) return false;
          ++passes;
          return true;
        },
        [&](std::uint64_t seen, std::chrono::nanoseconds timeout) {
          asked.push_back(timeout);
          // Only the first two waits have a promise to fulfil.
          if (asked.size() <= 2) waiting[asked.size() - 1].set_value();
          state->wake.wait(seen, timeout);
        });
  });
  config::Config saved = c;
  saved.source.connector.pollIntervalSecs = 1800;
  waiting[0].get_future().wait();
  save(saved);
  waiting[1].get_future().wait();
  stop = true;
  state->wake.notify();
  worker.join();
  EXPECT_EQ(passes, 2) << "the first pass and the one the save woke";
  // The save sets the read interval to 1800 s while the steady clock stands still. The pass it
  // wakes therefore finds nothing due and waits the whole 30 minutes for the read.
  EXPECT_EQ(asked, (std::vector<std::chrono::nanoseconds>{std::chrono::hours(1), std::chrono::minutes(30)}))
      << "the second wait follows the saved read interval";
}

TEST_F(WorkerLoopTest, ManualSyncReadsAndPushesOnce) {
  connector.reply("#T#1#", "#0#125000#95000#30000#");
  mirvek::testing::TestApiServer server;
  config::Config c = base_config();
  c.destination.apiUrl = server.base_url();
  make_state(c, std::string("tok-1234567890abcdef"));
  // sync_thread_main runs one read and one push on the calling thread and returns when both are
  // done.
  sync_thread_main(state);
  EXPECT_EQ(status().cycles, 1u);
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(state->queue.length(), 0u);
}

TEST_F(WorkerLoopTest, ReadThatThrowsIsLoggedAndNeitherThePushNorTheLoopStops) {
  mirvek::testing::TestApiServer server;
  config::Config c = base_config();
  c.source.connector.port = mirvek::testing::free_port();
  c.source.connector.pollIntervalSecs = 2;
  c.destination.apiUrl = server.base_url();
  // The pause after the failed attempt stands for any fault deep inside a read; the loop's own
  // waits move the steady clock.
  surroundings.on_pause = [&](std::chrono::milliseconds) { throw std::runtime_error("guasto interno"); };
  make_state(c, std::string("tok-1234567890abcdef"));
  SimulatedTime time(*state, monotonic, clock);
  const parse::EventPayload e =
      mirvek::testing::sample_deposit("e1", "2024-05-03T09:00:00+00:00", 100, "riga");
  state->queue.with([&](OutboundQueue& q) { push_record(q, queue_record_of(e)); });

  int passes = 0;
  // 0 s .. 2 s: reads at 0 and 2 s, a push at 0 s
  ASSERT_NO_THROW(run_worker_loop(
      state, [&] { return passes++ < 2; }, time.wait()));
  EXPECT_EQ(passes, 3) << "every pass ran";
  // Passes ran at 0 and 2 s, each followed by a 2000 ms wait, so the loop ends at 4 s.
  EXPECT_EQ(time.now_ms(), 4'000) << "the failed reads kept their schedule";
  EXPECT_EQ(server.request_count(), 1u) << "the push of the pass still ran after its read failed";
  EXPECT_EQ(state->queue.length(), 0u);

  ASSERT_NO_THROW(sync_thread_main(state));
  std::size_t logged = 0;
  for (const auto& line : log_lines()) logged += line == "ERROR read: guasto interno" ? 1 : 0;
  // Each failed read adds exactly one ERROR line with the exception's message.
  EXPECT_EQ(logged, 3u) << "two reads of the loop and one of the manual sync";
}

TEST_F(WorkerLoopTest, ConcurrentSyncsKeepQueueAndFileConsistent) {
  // Four threads read and push at once, as the worker, the tray's sync and sync_now may.
  mirvek::testing::TestApiServer server;
  config::Config c = base_config();
  c.destination.apiUrl = server.base_url();
  c.destination.batchSize = 3;
  make_state(c, std::string("tok-1234567890abcdef"));
  std::string movements;
  // Each movement's amount is its index plus one: 1.00 to 12.00.
  for (int i = 0; i < 12; ++i)
    movements += fmt::format("2024-05-03 09:{:02}:00,VERSAMENTO,{}.00\r\n", i, i + 1);
  connector.reply("#T#1#", "#0#125000#95000#30000#");
  connector.reply("#E#1#", movements);

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Four threads running five syncs each make 20 read cycles.
      for (int i = 0; i < 5; ++i) sync_thread_main(state);
    });
  }
  for (auto& t : threads) t.join();

  std::set<std::string> received;
  for (const auto& r : server.requests()) {
    const Json body = Json::parse(r.body);
    for (const auto& e : body["events"]) received.insert(e["externalId"].get<std::string>());
    for (const auto& e : body["snapshots"]) received.insert(e["externalId"].get<std::string>());
  }
  const auto pending = queued();
  std::set<std::string> everything = received;
  for (const auto& r : pending) everything.insert(r.id);
  // Every id is counted whether it was received or is still queued. Twelve movements and one
  // snapshot make 13.
  EXPECT_EQ(everything.size(), 13u) << "one snapshot and twelve movements, none lost";
  const OutboundQueue reloaded =
      OutboundQueue::load(state->queue.with([](OutboundQueue& q) { return q.path(); }));
  EXPECT_EQ(reloaded.length(), pending.size()) << "the file holds exactly what memory holds";
  std::set<std::string> ids;
  for (const auto& r : peek_records(reloaded, reloaded.length()))
    EXPECT_TRUE(ids.insert(r.id).second) << r.id;
  EXPECT_EQ(status().cycles, 20u);
}

// Whether the thread `tid` of this process sleeps waiting for a lock word inside `object` (it is
// blocked in the futex call on an address there), read from /proc: the program carries nothing
// for the test to watch.
bool waits_on_lock_in(pid_t tid, const void* object, std::size_t size) {
  // The task's syscall file starts with the number of the call the thread is blocked in, followed
  // by that call's arguments in hex. For a futex, the first argument is the lock word's address. A
  // running thread shows no number, so the read fails and the function returns false.
  std::ifstream in(fmt::format("/proc/self/task/{}/syscall", tid));
  long number = -1;
  std::string address;
  if (!(in >> number >> address) || number != SYS_futex) return false;
  const auto at = static_cast<std::uintptr_t>(std::stoull(address, nullptr, 16));
  const auto begin = reinterpret_cast<std::uintptr_t>(object);
  return at >= begin && at < begin + size;
}

// The worker's push and a "Sincronizza ora" started while the worker's request is with the server:
// the pushes take turns, so each record reaches the server once. The server holds the worker's
// request until the second push has started: until it waits for its turn (its thread seen asleep
// on the turn's lock), or, were the pushes not to take turns, until its own request comes.
TEST_F(WorkerLoopTest, AWorkerPushAndAManualSyncTakeTurnsAndSendEachRecordOnce) {
  mirvek::testing::TestApiServer server;
  std::mutex mutex;
  std::condition_variable changed;
  int arrived = 0;
  std::atomic<pid_t> manual_tid{0};
  bool held_until_second = false;
  // The first request is held until the manual sync has started its push. That is seen either as a
  // second request arriving or as the manual thread blocked on a futex inside push_turn. The 20 s
  // limit keeps the test from hanging.
  server.on_post([&](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex);
    if (++arrived == 1) {
      changed.notify_all();
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!held_until_second && std::chrono::steady_clock::now() < give_up) {
        const pid_t tid = manual_tid.load();
        held_until_second =
            arrived > 1 || (tid != 0 && waits_on_lock_in(tid, &state->push_turn, sizeof(PushTurn)));
        // The wait is polled every millisecond, because a thread falling asleep on push_turn rings
        // nothing.
        if (!held_until_second) changed.wait_for(lock, std::chrono::milliseconds(1));
      }
    } else {
      changed.notify_all();
    }
    // The lock is released before answering, so a second request can reach the server and be
    // counted.
    lock.unlock();
    mirvek::testing::answer_all_taken(req, res);
  });
  config::Config c = base_config();
  c.destination.apiUrl = server.base_url();
  make_state(c, std::string("tok-1234567890abcdef"));
  std::vector<QueueRecord> records;
  for (int i = 0; i < 5; ++i) {
    records.push_back(queue_record_of(mirvek::testing::sample_deposit(
        fmt::format("e{}", i), "2024-05-03T09:00:00+00:00", i + 1, fmt::format("riga {}", i))));
  }
  state->queue.with([&](OutboundQueue& q) { push_records(q, std::move(records)); });

  std::thread worker([&] {
    bool first = true;
    // std::exchange returns true only once, so the worker runs a single pass and never waits.
    run_worker_loop(
        state, [&] { return std::exchange(first, false); }, [](std::uint64_t, std::chrono::nanoseconds) {});
  });
  {
    std::unique_lock lock(mutex);
    // The manual sync is started only after the worker's request has reached the server and is
    // being held.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return arrived >= 1; }));
  }
  std::thread manual([&] {
    // The thread id is published before the sync starts, so the server handler can look at this
    // thread in /proc.
    manual_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    sync_thread_main(state);
  });
  worker.join();
  manual.join();

  EXPECT_TRUE(held_until_second) << "the worker's request was held until the second push had started";
  std::map<std::string, int> received;
  for (const auto& r : server.requests()) {
    const Json body = Json::parse(r.body);
    for (const auto& e : body["events"]) ++received[e["externalId"].get<std::string>()];
  }
  // Each of the five events reached the server exactly once.
  EXPECT_EQ(received, (std::map<std::string, int>{{"e0", 1}, {"e1", 1}, {"e2", 1}, {"e3", 1}, {"e4", 1}}));
  EXPECT_EQ(state->queue.length(), 0u);
}

}  // namespace
}  // namespace mirvek::agent
