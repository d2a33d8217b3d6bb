#include "agent/worker.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <thread>

#include "agent/read_cycle.h"
#include "agent_fixture.h"
#include "support/queue_records.h"
#include "support/sample_records.h"
#include "support/test_api_server.h"

namespace mirvek::agent {
namespace {

config::Config schedule_config(std::uint64_t poll, std::string priority, std::uint64_t push) {
  config::Config c;
  c.source.connector.pollIntervalSecs = poll;
  c.source.priority = std::move(priority);
  c.destination.pushIntervalSecs = push;
  return c;
}

struct Runs {
  std::vector<std::int64_t> reads;  // whole seconds after the start
  std::vector<std::int64_t> pushes;
};

// Passes every 500 ms from `start` for `seconds`, with work that takes no time.
Runs simulate(WorkerSchedule& schedule, Instant start, const config::Config& c, std::int64_t seconds,
              std::int64_t offset_ms = 0) {
  Runs runs;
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
    EXPECT_EQ(runs.reads, c.reads) << c.config.source.priority << " "
                                   << c.config.source.connector.pollIntervalSecs;
    EXPECT_EQ(runs.pushes, c.pushes) << c.config.destination.pushIntervalSecs;
  }
}

TEST(WorkerSchedule, ElapsedSecondsDropTheirFractionExactly) {
  const Instant start{1000, 500'000'000};
  WorkerSchedule schedule(start);
  const auto c = schedule_config(5, "connector_first", 60);
  ASSERT_TRUE(schedule.decide(start, c).read);
  EXPECT_FALSE(schedule.decide(Instant{1005, 499'999'999}, c).read) << "4.999999999 s is 4 whole seconds";
  EXPECT_TRUE(schedule.decide(Instant{1005, 500'000'000}, c).read);
}

TEST(WorkerSchedule, LongPushIntervalFirstRunsOneHourBeforeItsFullInterval) {
  const Instant start{50, 0};  // a few seconds after boot: the monotonic clock is still small
  WorkerSchedule schedule(start);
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
  EXPECT_FALSE(schedule.decide(add_millis(start, 13'000), c).read);
  // 30 s after the last push the interval drops from 60 to 10: due at the next pass.
  EXPECT_FALSE(schedule.decide(add_millis(start, 30'000), c).push);
  c.destination.pushIntervalSecs = 10;
  EXPECT_TRUE(schedule.decide(add_millis(start, 30'500), c).push);
}

class WorkerLoopTest : public testing::AgentFixture {};

TEST_F(WorkerLoopTest, LoopReadsThenPushesOnScheduleWithAnInjectedClock) {
  connector.reply("#T#1#", "#0#125000#95000#30000#");
  mirvek::testing::TestApiServer server;
  config::Config c = base_config();
  c.source.connector.pollIntervalSecs = 5;
  c.destination.pushIntervalSecs = 10;
  c.destination.apiUrl = server.base_url();
  // Only the totals are asked for, so every pause is a tick of the loop.
  c.source.connector.readEvents = false;
  make_state(c, std::string("tok-1234567890abcdef"));

  int passes = 0;
  surroundings.on_pause = [&](std::chrono::milliseconds ms) {
    EXPECT_EQ(ms.count(), 500);
    monotonic.advance_millis(ms.count());
    clock.advance_millis(ms.count());
  };
  run_worker_loop(state, [&] { return passes++ < 25; });  // 0 s .. 12 s

  EXPECT_EQ(status().cycles, 3u) << "reads at 0, 5 and 10 s";
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u) << "pushes at 0 and 10 s; the second finds the queue empty";
  EXPECT_EQ(Json::parse(seen[0].body)["snapshots"].size(), 1u) << "the read of the same pass came first";
  EXPECT_EQ(state->queue.length(), 0u);
}

TEST_F(WorkerLoopTest, ManualSyncReadsAndPushesOnce) {
  connector.reply("#T#1#", "#0#125000#95000#30000#");
  mirvek::testing::TestApiServer server;
  config::Config c = base_config();
  c.destination.apiUrl = server.base_url();
  make_state(c, std::string("tok-1234567890abcdef"));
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
  // ticks move the steady clock.
  surroundings.on_pause = [&](std::chrono::milliseconds ms) {
    if (ms != kWorkerTick) throw std::runtime_error("guasto interno");
    monotonic.advance_millis(ms.count());
  };
  make_state(c, std::string("tok-1234567890abcdef"));
  const parse::EventPayload e =
      mirvek::testing::sample_deposit("e1", "2024-05-03T09:00:00+00:00", 100, "riga");
  state->queue.with([&](OutboundQueue& q) { push_record(q, queue_record_of(e)); });

  int passes = 0;
  // 0 s .. 2 s: reads at 0 and 2 s, a push at 0 s
  ASSERT_NO_THROW(run_worker_loop(state, [&] { return passes++ < 5; }));
  EXPECT_EQ(passes, 6) << "every pass ran";
  EXPECT_EQ(server.request_count(), 1u) << "the push of the pass still ran after its read failed";
  EXPECT_EQ(state->queue.length(), 0u);

  ASSERT_NO_THROW(sync_thread_main(state));
  std::size_t logged = 0;
  for (const auto& line : log_lines()) logged += line == "ERROR read: guasto interno" ? 1 : 0;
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
  for (int i = 0; i < 12; ++i)
    movements += fmt::format("2024-05-03 09:{:02}:00,VERSAMENTO,{}.00\r\n", i, i + 1);
  connector.reply("#T#1#", "#0#125000#95000#30000#");
  connector.reply("#E#1#", movements);

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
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
  EXPECT_EQ(everything.size(), 13u) << "one snapshot and twelve movements, none lost";
  const OutboundQueue reloaded =
      OutboundQueue::load(state->queue.with([](OutboundQueue& q) { return q.path(); }));
  EXPECT_EQ(reloaded.length(), pending.size()) << "the file holds exactly what memory holds";
  std::set<std::string> ids;
  for (const auto& r : peek_records(reloaded, reloaded.length()))
    EXPECT_TRUE(ids.insert(r.id).second) << r.id;
  EXPECT_EQ(status().cycles, 20u);
}

}  // namespace
}  // namespace mirvek::agent
