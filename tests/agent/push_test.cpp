#include "agent/push.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "agent/api.h"
#include "agent/read_cycle.h"
#include "agent_fixture.h"
#include "common/product.h"
#include "logs/fixture.h"
#include "logs/log_state.h"
#include "queue/queue_too_large.h"
#include "support/queue_records.h"
#include "support/sample_records.h"
#include "support/test_api_server.h"

namespace mirvek::agent {
namespace {

namespace fs = std::filesystem;
using mirvek::testing::TestApiServer;
using testing::AgentFixture;

constexpr std::string_view kToken = "tok-1234567890abcdef";

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

parse::EventPayload event(int n) {
  return mirvek::testing::sample_deposit(fmt::format("e{:04}", n), "2024-05-03T09:00:00+00:00", n,
                                         fmt::format("riga {}", n));
}

parse::SnapshotPayload snapshot(int n) {
  return mirvek::testing::sample_snapshot(fmt::format("s{:04}", n), "2024-05-03T09:00:00+00:00", n,
                                          Json{{"response", "#0#1#"}});
}

// The externalIds sent in one request body, snapshots first, in body order.
std::vector<std::string> sent_ids(const std::string& body) {
  const Json v = Json::parse(body);
  std::vector<std::string> out;
  for (const auto& s : v["snapshots"]) out.push_back(s["externalId"]);
  for (const auto& e : v["events"]) out.push_back(e["externalId"]);
  return out;
}

class PushTest : public AgentFixture {
 protected:
  TestApiServer server;

  void make_push_state(std::size_t batch, std::optional<std::string> token = std::string(kToken)) {
    config::Config c = base_config();
    c.destination.apiUrl = server.base_url();
    c.destination.batchSize = batch;
    ApiOptions api;
    api.ingest_timeout = std::chrono::milliseconds(30000);  // bodies of megabytes on a loaded machine
    make_state(c, std::move(token), api);
  }
  void queue_events(int from, int to) {
    std::vector<QueueRecord> records;
    for (int i = from; i < to; ++i) records.push_back(queue_record_of(event(i)));
    state->queue.with([&](OutboundQueue& q) { push_records(q, std::move(records)); });
  }
  void queue_raw(QueueRecord r) {
    state->queue.with([&](OutboundQueue& q) { push_record(q, std::move(r)); });
  }
  std::vector<std::string> queued_ids() {
    std::vector<std::string> out;
    for (const auto& r : queued()) out.push_back(r.id);
    return out;
  }
  // Pushes as long as a record refused alone needs to be set aside: three pushes ten minutes
  // apart, each with a record of company the server takes.
  void refuse_until_set_aside() {
    for (int strike = 0; strike < kStrikesToSetAside; ++strike) {
      clock.advance_millis(10 * 60'000);
      monotonic.advance_millis(10 * 60'000);
      queue_raw(queue_record_of(event(8000 + company_++)));
      push_queue(*state);
    }
  }
  int company_ = 0;
};

TEST_F(PushTest, WithoutTokenSetsTheErrorEvenOnAnEmptyQueueAndLogsNothing) {
  make_push_state(500, std::nullopt);
  push_queue(*state);
  EXPECT_EQ(status().lastPushError, "Token del dispositivo mancante");
  EXPECT_TRUE(log_lines().empty());
  // A token alone does not clear it while the queue is empty.
  state->token.replace(std::string(kToken));
  push_queue(*state);
  EXPECT_EQ(status().lastPushError, "Token del dispositivo mancante");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(PushTest, BacklogDrainsInBatchesOldestFirst) {
  struct Case {
    std::size_t batch_size;
    int records;
    std::vector<std::size_t> batches;
  };
  for (const auto& c : std::vector<Case>{{500, 1200, {500, 500, 200}}, {0, 3, {1, 1, 1}}, {7, 3, {3}}}) {
    SCOPED_TRACE(c.batch_size);
    make_push_state(c.batch_size);
    const auto before = server.request_count();
    queue_events(0, c.records);
    for (std::size_t i = 0; i < c.batches.size(); ++i) push_queue(*state);
    push_queue(*state);  // nothing left: no request
    const auto seen = server.requests();
    ASSERT_EQ(seen.size() - before, c.batches.size());
    int next = 0;
    for (std::size_t b = 0; b < c.batches.size(); ++b) {
      const auto ids = sent_ids(seen[before + b].body);
      ASSERT_EQ(ids.size(), c.batches[b]);
      for (const auto& id : ids) EXPECT_EQ(id, fmt::format("e{:04}", next++));
    }
    EXPECT_EQ(state->queue.length(), 0u);
  }
}

TEST_F(PushTest, SuccessRemovesTheBatchAndRecordsTheAnswer) {
  make_push_state(500);
  server.on_post([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"snapshots":1,"events":2,"duplicates":3})", "application/json");
  });
  state->queue.with([&](OutboundQueue& q) {
    push_records(q, {queue_record_of(event(1)), queue_record_of(snapshot(1)), queue_record_of(event(2))});
  });
  push_queue(*state);
  const AgentStatus s = status();
  EXPECT_EQ(s.lastEvents, 3u);
  EXPECT_EQ(s.lastPushAt, "2024-05-03T10:00:00+00:00");
  EXPECT_FALSE(s.lastPushError);
  EXPECT_EQ(log_lines(), std::vector<std::string>{"INFO invio ok: 1 snapshot, 2 eventi, 3 duplicati"});
  EXPECT_EQ(state->queue.length(), 0u);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(sent_ids(seen[0].body), (std::vector<std::string>{"s0001", "e0001", "e0002"}));
  const Json body = Json::parse(seen[0].body);
  EXPECT_EQ(body["source"], "connector") << "status source none sends connector";
  EXPECT_TRUE(body["deviceId"].is_null());
  EXPECT_EQ(body["agentVersion"], "0.1.16");
}

TEST_F(PushTest, RequestSourceFollowsTheStatus) {
  make_push_state(500);
  struct Case {
    std::string status_source, sent;
  };
  for (const auto& c :
       std::vector<Case>{{"logs", "logs"}, {"connector", "connector"}, {"none", "connector"}}) {
    state->status.with([&](AgentStatus& s) { s.source = c.status_source; });
    queue_events(0, 1);
    push_queue(*state);
    EXPECT_EQ(Json::parse(server.requests().back().body)["source"], c.sent);
  }
}

TEST_F(PushTest, FailureLeavesTheQueueAndLogsEveryTimeWithLineBreaksEscaped) {
  make_push_state(500);
  server.on_post([](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content(R"({"message":"guasto\r\n[2024-01-01 00:00:00] INFO invio ok"})", "application/json");
  });
  queue_events(0, 3);
  const std::string file_before =
      mirvek::testing::read_file(state->queue.with([](OutboundQueue& q) { return q.path(); }));
  push_queue(*state);
  push_queue(*state);
  const AgentStatus s = status();
  EXPECT_EQ(s.lastPushError, "HTTP 500: guasto\r\n[2024-01-01 00:00:00] INFO invio ok");
  EXPECT_FALSE(s.lastPushAt);
  EXPECT_EQ(queued_ids(), (std::vector<std::string>{"e0000", "e0001", "e0002"}));
  EXPECT_EQ(mirvek::testing::read_file(state->queue.with([](OutboundQueue& q) { return q.path(); })),
            file_before);
  const std::string line = R"(ERROR invio fallito: HTTP 500: guasto\r\n[2024-01-01 00:00:00] INFO invio ok)";
  EXPECT_EQ(log_lines(), (std::vector<std::string>{line, line}));
}

TEST_F(PushTest, UndecodableRecordsAreSkippedAndABatchOfOnlySuchRecordsIsDropped) {
  make_push_state(500);
  queue_raw(QueueRecord{"bad-kind", "Event", parse::serialize_event_payload_value(event(90))});
  queue_events(1, 3);
  push_queue(*state);
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(sent_ids(server.requests()[0].body), (std::vector<std::string>{"e0001", "e0002"}));
  EXPECT_EQ(queued_ids(), std::vector<std::string>{"bad-kind"}) << "stays first in the queue";

  const auto lines_before = log_lines().size();
  queue_raw(QueueRecord{"null-payload", "event", nullptr});
  queue_raw(QueueRecord{"wrong-shape", "snapshot", parse::serialize_event_payload_value(event(91))});
  push_queue(*state);
  EXPECT_EQ(server.request_count(), 1u) << "no request for a batch that cannot be sent";
  EXPECT_TRUE(queued_ids().empty());
  EXPECT_EQ(log_lines().size(), lines_before);
}

TEST_F(PushTest, UndecodableHeadStaysFirstWhileTheRecordsBehindItAreSentAndLeaveTheFile) {
  make_push_state(3);
  queue_raw(QueueRecord{"bad", "other", parse::serialize_event_payload_value(event(90))});
  queue_events(1, 7);
  const auto file = state->queue.with([](OutboundQueue& q) { return q.path(); });
  for (int push = 0; push < 3; ++push) {
    SCOPED_TRACE(push);
    push_queue(*state);
    // The body carries the two events behind the head, exactly as the request writer gives them.
    IngestRequest want;
    want.source = "connector";
    want.agentVersion = std::string(kProductVersion);
    want.events = {event(2 * push + 1), event(2 * push + 2)};
    ASSERT_EQ(server.request_count(), static_cast<std::size_t>(push + 1));
    EXPECT_EQ(server.requests().back().body, serialize_ingest_request(want));
    std::vector<std::string> left{"bad"};
    for (int i = 2 * push + 3; i < 7; ++i) left.push_back(fmt::format("e{:04}", i));
    EXPECT_EQ(queued_ids(), left);
    std::vector<std::string> reloaded;
    for (const auto& r : peek_records(OutboundQueue::load(file), 10)) reloaded.push_back(r.id);
    EXPECT_EQ(reloaded, left) << "the file holds what memory holds, in order";
  }
  push_queue(*state);  // a batch of the undecodable record alone: dropped without a request
  EXPECT_EQ(server.request_count(), 3u);
  EXPECT_EQ(state->queue.length(), 0u);
  EXPECT_EQ(OutboundQueue::load(file).length(), 0u);
}

// Lines that another tool or a hand edit left in queue.jsonl, valid JSON whose payload holds a
// number in a form the agent never writes (a fraction, an exponent, a trailing zero, an integer too
// long for 64 bits): read as the JSON library reads them and sent, with the lines behind them.
TEST_F(PushTest, QueuedLinesWithNumbersInOtherFormsAreSentAndDoNotStopTheQueue) {
  const std::vector<std::string> raws = {R"({"v":2.5})", R"({"v":1e2})", R"({"v":1.0})",
                                         R"({"v":123456789012345678901234567890})"};
  std::string text;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < raws.size(); ++i) {
    ids.push_back(fmt::format("{:064x}", i + 1));
    const std::string line = queue_record_line(queue_record_of(
        mirvek::testing::sample_deposit(ids.back(), "2024-05-03T09:00:00+00:00", 100, "@raw@")));
    const auto at = line.find("\"@raw@\"");
    ASSERT_NE(at, std::string::npos);
    text += line.substr(0, at) + raws[i] + line.substr(at + 7) + "\n";
  }
  mirvek::testing::write_file(file(kQueueFileName), text);
  make_push_state(2);
  ASSERT_EQ(state->queue.length(), raws.size());
  queue_events(1, 2);  // a record of the agent's own behind them

  for (int push = 0; push < 4; ++push) push_queue(*state);
  std::vector<std::string> sent;
  std::vector<Json> sent_raws;
  for (const auto& request : server.requests()) {
    const Json body = Json::parse(request.body);
    for (const auto& e : body["events"]) {
      sent.push_back(e["externalId"]);
      if (e["raw"].is_object()) sent_raws.push_back(e["raw"]["v"]);
    }
  }
  ids.push_back("e0001");
  EXPECT_EQ(sent, ids);
  ASSERT_EQ(sent_raws.size(), raws.size());
  for (std::size_t i = 0; i < raws.size(); ++i) {
    EXPECT_EQ(sent_raws[i], Json::parse(raws[i])["v"]) << "the number as the JSON library reads it";
  }
  EXPECT_EQ(state->queue.length(), 0u);
  EXPECT_EQ(OutboundQueue::load(file(kQueueFileName)).length(), 0u);
  for (const auto& line : log_lines()) EXPECT_FALSE(line.starts_with("ERROR")) << line;
}

// What a proxy or server before the ingest endpoint sees of one request.
struct Seen {
  std::size_t body_bytes = 0;
  std::size_t records = 0;
  std::size_t nth = 0;        // of the requests with records, from 1
  bool holds_marked = false;  // the body holds the record the case marks
  std::mt19937* random = nullptr;
};

// Server behaviours that answer 413, each across positions of the record they may be about: a
// real body limit, every request refused for a while, a seeded random share, a refusal by content,
// a limit changing mid-push, 413 to a request without records, and the answers [413, the empty
// request taken, 413]. While the behaviour lasts (25 pushes, one a minute, a new record queued
// before each), the records around the marked one go in the same push, each push stays within its
// requests, and a record is set aside only when the behaviour is about it and its refusals recurred
// over 20 minutes; once the server is right, every record (the set-aside one too, offered again
// within the hour) reaches it exactly once, nothing is lost, and the status says so.
TEST_F(PushTest, EveryServerBehaviourDeliversEachRecordOnceAndSetsAsideOnlyARecordRefusedAgainAndAgain) {
  struct Case {
    std::string name;
    std::function<bool(const Seen&)> refuse;  // the request with records gets 413
    bool refuse_empty = false;                // a request without records gets 413
    std::size_t raw_bytes = 100;              // of each record's raw line
    std::size_t marked_raw_bytes = 100;       // of the marked record's
    int others = 60;                          // records queued beside the marked one
    std::size_t first_push_at_most = 0;       // requests of the first push
    std::string first_error_starts;           // lastPushError after the first push
    bool set_aside = false;                   // the marked record ends set aside
  };
  const std::size_t kLimit = std::size_t{1} << 20;
  const std::vector<Case> cases = {
      {"body limit", [&](const Seen& r) { return r.body_bytes > kLimit; }, false, 100, kLimit + kLimit / 4,
       60, 4, "record m", true},
      {"every request refused for a while", [](const Seen& r) { return r.nth <= 12; }, false, 100, 100, 60, 8,
       "HTTP 413", false},
      {"a random half refused", [](const Seen& r) { return std::bernoulli_distribution(0.5)(*r.random); },
       false, 100, 100, 60, 64, "", false},
      {"refused by content", [](const Seen& r) { return r.holds_marked; }, false, 100, 100, 60, 15,
       "record m", true},
      {"limit of 700 bytes from the 3rd to the 8th request",
       [&](const Seen& r) { return r.body_bytes > (r.nth > 2 && r.nth <= 8 ? 700 : kLimit); }, false, 1000,
       1000, 60, 64, "", false},
      {"413 to the empty request", [](const Seen& r) { return r.nth == 1; }, true, 100, 100, 0, 1, "record m",
       false},
      {"[413, empty request taken, 413]", [](const Seen& r) { return r.nth == 1 || r.nth == 2; }, false, 100,
       100, 0, 1, "record m", false},
  };
  for (const Case& c : cases) {
    const std::vector<int> positions =
        c.others == 0 ? std::vector<int>{0} : std::vector<int>{0, c.others / 2, c.others};
    for (const int position : positions) {
      SCOPED_TRACE(fmt::format("{}, marked record at {}", c.name, position));
      fs::remove(file(kQueueFileName));
      fs::remove(file(kQueueTooLargeFileName));
      std::mutex mutex;
      std::mt19937 random(50);
      bool healthy = false;
      std::size_t with_records = 0;
      std::size_t empty_requests = 0;
      std::map<std::string, int> taken;
      const std::string marked = "m0000";
      server.on_post([&](const httplib::Request& req, httplib::Response& res) {
        const std::lock_guard lock(mutex);
        const auto ids = sent_ids(req.body);
        if (ids.empty()) {
          ++empty_requests;
          if (c.refuse_empty && !healthy) res.status = 413;
          return;
        }
        const Seen seen{req.body.size(), ids.size(), ++with_records,
                        std::find(ids.begin(), ids.end(), marked) != ids.end(), &random};
        if (!healthy && c.refuse(seen)) {
          res.status = 413;
          return;
        }
        for (const auto& id : ids) ++taken[id];
        mirvek::testing::answer_all_taken(req, res);
      });
      make_push_state(100);
      std::vector<std::string> all;
      auto queue_one = [&](const std::string& id, std::size_t raw_bytes) {
        parse::EventPayload e = event(static_cast<int>(all.size()));
        e.externalId = id;
        e.raw = std::string(raw_bytes, 'x');
        queue_raw(queue_record_of(e));
        all.push_back(id);
      };
      for (int i = 0; i <= c.others; ++i) {
        if (i == position) queue_one(marked, c.marked_raw_bytes);
        if (i < c.others) queue_one(fmt::format("e{:04}", i), c.raw_bytes);
      }

      std::vector<std::size_t> requests;
      for (int minute = 0; minute < 25; ++minute) {
        if (minute > 0) {
          clock.advance_millis(60'000);
          monotonic.advance_millis(60'000);
          queue_one(fmt::format("n{:04}", minute), c.raw_bytes);
        }
        const auto before = server.request_count();
        push_queue(*state);
        requests.push_back(server.request_count() - before);
        EXPECT_LE(requests.back(), 64u) << minute;
        if (minute == 0) {
          EXPECT_LE(requests[0], c.first_push_at_most);
          const auto error = status().lastPushError.value_or("");
          EXPECT_TRUE(error.starts_with(c.first_error_starts)) << error;
          if (c.first_error_starts == "record m") {
            EXPECT_EQ(state->queue.length(), 1u)
                << "the records around the refused one went in the same push";
          }
        }
      }
      EXPECT_EQ(empty_requests, 0u) << "a request without records says nothing";
      const AgentStatus during = status();
      EXPECT_EQ(during.setAsideLen, c.set_aside ? 1u : 0u);
      if (c.set_aside) {
        EXPECT_EQ(mirvek::testing::read_file(file(kQueueTooLargeFileName)).substr(0, 12), R"({"id":"m0000)");
        ASSERT_TRUE(during.lastSetAside.has_value());
        EXPECT_TRUE(during.lastSetAside->starts_with("record m0000 (")) << *during.lastSetAside;
        EXPECT_FALSE(taken.contains(marked));
      } else {
        EXPECT_FALSE(fs::exists(file(kQueueTooLargeFileName)));
      }

      // The server is right again: the next push sends what waits; the set-aside record goes
      // back within the hour.
      {
        const std::lock_guard lock(mutex);
        healthy = true;
      }
      clock.advance_millis(60'000);
      monotonic.advance_millis(60'000);
      push_queue(*state);
      EXPECT_EQ(state->queue.length(), 0u);
      clock.advance_millis(3'600'000);
      monotonic.advance_millis(3'600'000);
      push_queue(*state);
      const AgentStatus after = status();
      EXPECT_EQ(after.setAsideLen, 0u);
      EXPECT_FALSE(after.lastSetAside.has_value());
      EXPECT_FALSE(after.lastPushError.has_value()) << *after.lastPushError;
      if (c.set_aside) {
        EXPECT_EQ(mirvek::testing::read_file(file(kQueueTooLargeFileName)), "") << "taken: it left the file";
      } else {
        EXPECT_FALSE(fs::exists(file(kQueueTooLargeFileName)));
      }
      const std::lock_guard lock(mutex);
      EXPECT_EQ(taken.size(), all.size()) << "nothing lost";
      for (const auto& id : all) EXPECT_EQ(taken[id], 1) << id << " delivered once";
      EXPECT_EQ(OutboundQueue::load(file(kQueueFileName)).length(), 0u);
    }
  }
}

// Behind a real body limit of 1 MiB, one, two or three records of 2 MiB among 500: every other
// record goes in the same push, and each large record costs the push a few requests, not a
// halving paid again from the whole remainder after each.
TEST_F(PushTest, RecordsOverABodyLimitCostAFewRequestsEachAndHoldNothingBack) {
  server.set_body_limit(std::size_t{1} << 20);
  struct Case {
    std::vector<int> large;  // positions among the 500
    std::size_t requests_at_most;
  };
  for (const Case& c : std::vector<Case>{{{250}, 4}, {{100, 250}, 6}, {{100, 250, 499}, 8}, {{0, 1, 2}, 8}}) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.large, ",")));
    fs::remove(file(kQueueFileName));
    make_push_state(500);
    std::vector<std::string> large_ids;
    for (int i = 0; i < 500; ++i) {
      parse::EventPayload e = event(i);
      if (std::find(c.large.begin(), c.large.end(), i) != c.large.end()) {
        e.raw = std::string(std::size_t{2} << 20, 'x');
        large_ids.push_back(fmt::format("e{:04}", i));
      }
      queue_raw(queue_record_of(e));
    }
    const auto before = server.request_count();
    push_queue(*state);
    EXPECT_LE(server.requests().size() - before, c.requests_at_most) << "requests the server answered";
    EXPECT_EQ(queued_ids(), large_ids) << "only the large records wait";
    std::set<std::string> sent;
    const auto seen = server.requests();
    for (std::size_t r = before; r < seen.size(); ++r) {
      for (const auto& id : sent_ids(seen[r].body)) EXPECT_TRUE(sent.insert(id).second) << id;
    }
    EXPECT_EQ(sent.size(), 500 - c.large.size());
    ASSERT_TRUE(status().lastPushError.has_value());
    EXPECT_TRUE(status().lastPushError->starts_with(fmt::format("record {} (", large_ids.front())))
        << *status().lastPushError;
  }
}

// Two records the server refuses for their content, and a third it refused once by chance: all
// three were refused alone before. The next push must not take the second refusal among them for a
// server refusing everything: the third goes through in the same push.
TEST_F(PushTest, ARecordRefusedOnceByChanceIsNotHeldBackByTwoRefusedForTheirContent) {
  std::atomic<int> lone_c_refusals{0};
  server.on_post([&](const httplib::Request& req, httplib::Response& res) {
    const auto ids = sent_ids(req.body);
    const bool poisoned = std::any_of(ids.begin(), ids.end(),
                                      [](const std::string& id) { return id == "e0000" || id == "e0001"; });
    const bool c_alone_first = ids == std::vector<std::string>{"e0002"} && lone_c_refusals++ == 0;
    if (poisoned || c_alone_first) {
      res.status = 413;
      return;
    }
    mirvek::testing::answer_all_taken(req, res);
  });
  make_push_state(500);
  for (int i = 0; i < 3; ++i) {
    parse::EventPayload e = event(i);
    if (i == 2) e.raw = std::string(600, 'x');  // the largest: never the smallest record left
    queue_raw(queue_record_of(e));
  }
  push_queue(*state);  // the first two refused alone; the server took nothing
  push_queue(*state);  // the third refused alone, by chance
  ASSERT_EQ(queued_ids(), (std::vector<std::string>{"e0000", "e0001", "e0002"}));
  push_queue(*state);
  EXPECT_EQ(queued_ids(), (std::vector<std::string>{"e0000", "e0001"})) << "the third went through";
  ASSERT_TRUE(status().lastPushError.has_value()) << "the two refused are named";
  EXPECT_FALSE(status().lastPushError->starts_with("HTTP 413")) << *status().lastPushError;
}

// A server that takes one record at a time and refuses any request with more: the push sends
// singles until its request cap, and the status says that records wait, and how many, instead of
// a clean push; the next pushes go on from there.
TEST_F(PushTest, ARequestCapEndingAPushWithRecordsUnsentIsSaidInTheStatus) {
  server.on_post([](const httplib::Request& req, httplib::Response& res) {
    if (sent_ids(req.body).size() > 1) {
      res.status = 413;
      return;
    }
    mirvek::testing::answer_all_taken(req, res);
  });
  make_push_state(100);
  queue_events(0, 100);
  push_queue(*state);
  EXPECT_EQ(server.request_count(), 64u);
  const AgentStatus s = status();
  ASSERT_GT(s.queueLen, 0u);
  EXPECT_EQ(s.lastPushError, fmt::format("invio interrotto dopo 64 richieste: {} record non ancora inviati "
                                         "restano in coda",
                                         s.queueLen));
  EXPECT_TRUE(s.lastPushAt.has_value()) << "some were taken";
  for (int push = 0; push < 10 && state->queue.length() > 0; ++push) push_queue(*state);
  EXPECT_EQ(state->queue.length(), 0u);
  EXPECT_FALSE(status().lastPushError.has_value());
  EXPECT_FALSE(fs::exists(file(kQueueTooLargeFileName)));
}

// A proxy before the server that answers 413 to every request for a while says nothing about any
// record: 1,000 records read from the till's log wait in queue.jsonl while it does, each push
// making a few requests and ending as any failed push does, and nothing is set aside. Once the
// server is right each record reaches it once. Refusals that end within a push (the first 9 of its
// requests) or at its last request (the first 10) set nothing aside either.
TEST_F(PushTest, RefusalsOfEveryRequestAsTooLargeSetNothingAsideAndTheRecordsGoOnceTheServerIsRight) {
  struct Case {
    int refused;  // the first requests refused; -1: every request, for three pushes
    std::vector<std::size_t> requests_while_refused;
  };
  for (const Case& c : std::vector<Case>{{-1, {10, 10, 10}}, {9, {}}, {10, {10}}}) {
    SCOPED_TRACE(c.refused);
    const fs::path logs = dir / fmt::format("logs{}", c.refused);  // a folder not read before
    fs::remove(file(kQueueFileName));
    fs::remove(file(mirvek::logs::kStateFileName));  // each case from a fresh data folder
    std::atomic<bool> refusing = c.refused < 0;
    std::atomic<int> refusals_left = c.refused;
    std::mutex taken_mutex;
    std::multiset<std::int64_t> taken;  // the amounts of the events taken
    server.on_post([&](const httplib::Request& req, httplib::Response& res) {
      if (refusing || refusals_left-- > 0) {
        res.status = 413;
        return;
      }
      const std::lock_guard lock(taken_mutex);
      const Json body = Json::parse(req.body);
      for (const auto& e : body["events"]) taken.insert(e["amountCents"].get<std::int64_t>());
      mirvek::testing::answer_all_taken(req, res);
    });
    config::Config conf = base_config();
    conf.source.priority = std::string(config::SourcePriority::kLogsOnly);
    conf.source.connector.enabled = false;
    conf.source.logs.enabled = true;
    conf.source.logs.folder = logs.string();
    conf.destination.apiUrl = server.base_url();
    conf.destination.batchSize = 500;
    make_state(conf, std::string(kToken));
    std::string till;
    for (int n = 1; n <= 1000; ++n) {
      // Another hour for each case: records of their own.
      till += fmt::format("2024-05-03 {:02}:{:02}:{:02};Versamento;{},00\n", 10 + c.refused, n / 60 % 60,
                          n % 60, n);
    }
    fs::create_directories(logs);
    mirvek::logs::put_file(logs / "cassa.log", till, 1'714'720'000);
    read_cycle(*state);
    ASSERT_EQ(state->queue.length(), 1000u) << status().lastReadError.value_or("");
    const auto lines_before = log_lines().size();

    std::vector<std::size_t> made;
    for (std::size_t push = 0; push < c.requests_while_refused.size(); ++push) {
      const auto before = server.request_count();
      push_queue(*state);
      made.push_back(server.request_count() - before);
      EXPECT_EQ(status().lastPushError, "HTTP 413");
      EXPECT_EQ(state->queue.length(), 1000u);
      EXPECT_EQ(OutboundQueue::load(file(kQueueFileName)).length(), 1000u);
    }
    EXPECT_EQ(made, c.requests_while_refused) << "floor(log2 500) + 2 requests a push";
    std::size_t failed_logged = 0;
    const auto lines = log_lines();
    for (std::size_t k = lines_before; k < lines.size(); ++k)
      failed_logged += lines[k] == "ERROR invio fallito: HTTP 413" ? 1 : 0;
    EXPECT_EQ(failed_logged, c.requests_while_refused.size());

    refusing = false;
    for (int push = 0; push < 4 && state->queue.length() > 0; ++push) push_queue(*state);
    EXPECT_EQ(state->queue.length(), 0u);
    EXPECT_FALSE(status().lastPushError.has_value());
    EXPECT_FALSE(status().lastSetAside.has_value());
    EXPECT_FALSE(fs::exists(file(kQueueTooLargeFileName)));
    std::multiset<std::int64_t> sent_once;
    for (int n = 1; n <= 1000; ++n) sent_once.insert(std::int64_t{n} * 100);
    EXPECT_EQ(taken, sent_once) << "each record once";
    const auto after = log_lines();
    for (std::size_t k = lines_before; k < after.size(); ++k) {
      EXPECT_FALSE(after[k].starts_with("ERROR invio: record")) << after[k];
    }
  }
}

// A record set aside stays out of the queue when the log folder is read again: it is kept whole
// beside the queue, and queued again it would only be refused at every push.
TEST_F(PushTest, ARecordSetAsideIsNotQueuedAgainByTheLogFolder) {
  server.set_body_limit(64 << 10);
  make_push_state(500);
  parse::EventPayload big = event(9000);
  big.externalId = std::string(64, 'a');  // the form of the ids the agent makes
  big.raw = std::string(std::size_t{128} << 10, 'x');
  queue_raw(queue_record_of(big));
  refuse_until_set_aside();
  ASSERT_TRUE(status().lastSetAside.has_value());
  ASSERT_EQ(state->queue.length(), 0u);

  QueueLineBatch again;
  again.add(big);
  const auto outcome = state->queue.with([&](OutboundQueue& q) { return q.push_unsent_lines(again); });
  ASSERT_EQ(outcome.accepted.size(), 1u);
  EXPECT_FALSE(outcome.accepted[0]) << "met again by a read of the log folder, it is not queued";
  EXPECT_EQ(state->queue.length(), 0u);
}

// While records are sent in smaller requests, any other answer than 413 keeps the rule of every
// push: it ends there, and what was not taken stays queued for the next push. A record refused
// again and again that cannot be set aside (its file cannot be written) stays queued too, shown
// as such, while the records behind it go on.
TEST_F(PushTest, AfterA413OtherFailuresKeepTheRecordsAndARecordThatCannotBeSetAsideStaysQueued) {
  server.set_body_limit(64 << 10);
  int answered = 0;
  server.on_post([&](const httplib::Request& req, httplib::Response& res) {
    if (answered++ == 0) {
      res.status = 503;
      return;
    }
    mirvek::testing::answer_all_taken(req, res);
  });
  make_push_state(500);
  queue_events(0, 10);
  parse::EventPayload big = event(9000);
  big.raw = std::string(std::size_t{128} << 10, 'x');
  queue_raw(queue_record_of(big));
  queue_events(10, 20);
  fs::create_directories(file(kQueueTooLargeFileName));

  push_queue(*state);
  EXPECT_EQ(status().lastPushError, "HTTP 503");
  EXPECT_EQ(state->queue.length(), 21u) << "nothing taken: every record stays";
  EXPECT_FALSE(status().lastSetAside.has_value());

  push_queue(*state);
  EXPECT_EQ(queued_ids(), std::vector<std::string>{"e9000"}) << "the records around it went";
  refuse_until_set_aside();
  AgentStatus s = status();
  ASSERT_TRUE(s.lastSetAside.has_value());
  EXPECT_TRUE(s.lastSetAside->starts_with("record e9000 (")) << *s.lastSetAside;
  EXPECT_TRUE(
      s.lastSetAside->ends_with("non messo da parte (queue set aside: queue.too-large.jsonl: Is a "
                                "directory (os error 21)), resta in coda"))
      << *s.lastSetAside;
  ASSERT_TRUE(s.lastPushError.has_value());
  EXPECT_TRUE(s.lastPushError->starts_with("record e9000 (")) << *s.lastPushError;
  EXPECT_EQ(s.setAsideLen, 0u);
  EXPECT_EQ(queued_ids(), std::vector<std::string>{"e9000"});
  std::set<std::string> sent;
  for (const auto& request : server.requests()) {
    for (const auto& id : sent_ids(request.body)) sent.insert(id);
  }
  EXPECT_EQ(sent.size(), 20u + 3u) << "each ordinary record and the company of each strike";
}

// queue.jsonl changed in place from outside (the same file): cut short, emptied as a shell's ": >"
// does, or an older copy written over it as "cp -p" does (the copy's own older time kept), of the
// same length or longer. The queue takes the file as it now is: the records it holds are sent (the
// server counts any sent before as duplicates), the pending records whose lines are gone are
// counted in one log line, and records queued afterwards go out.
TEST_F(PushTest, QueueFileChangedInPlaceIsTakenAsItNowIsAndNewRecordsGoOut) {
  enum class Change { cut, emptied, older_copy_same_size, older_copy_longer };
  struct Case {
    Change change;
    std::vector<int> older;    // the events of the older copy, sent before the change
    std::vector<int> pending;  // the events pending when the file is changed
    std::vector<int> sent;     // the events the file holds after the change
    std::size_t gone;
  };
  for (const auto& c : std::vector<Case>{{Change::cut, {}, {20, 21, 22}, {20}, 2},
                                         {Change::emptied, {}, {20, 21}, {}, 2},
                                         {Change::older_copy_same_size, {10, 11}, {20, 21}, {10, 11}, 2},
                                         {Change::older_copy_longer, {10, 11, 12}, {20}, {10, 11, 12}, 1}}) {
    SCOPED_TRACE(static_cast<int>(c.change));
    const fs::path path = file(kQueueFileName);
    fs::remove(path);
    make_push_state(500);
    std::string older;
    if (!c.older.empty()) {
      for (const int n : c.older) queue_events(n, n + 1);
      older = mirvek::testing::read_file(path);
      push_queue(*state);
      ASSERT_EQ(state->queue.length(), 0u);
    }
    for (const int n : c.pending) queue_events(n, n + 1);
    const std::string written = mirvek::testing::read_file(path);
    if (c.change == Change::older_copy_same_size) {
      ASSERT_EQ(older.size(), written.size());
    }
    const ino_t inode = inode_of(path);

    switch (c.change) {
      case Change::cut:
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(written.size() / 2)), 0);
        break;
      case Change::emptied: {
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ::close(fd);
        break;
      }
      case Change::older_copy_same_size:
      case Change::older_copy_longer: {
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, older.data(), older.size()), static_cast<ssize_t>(older.size()));
        const timespec kept[2] = {{1577836800, 0}, {1577836800, 0}};  // the copy's own time
        ASSERT_EQ(::futimens(fd, kept), 0);
        ::close(fd);
        break;
      }
    }
    ASSERT_EQ(inode_of(path), inode) << "changed in place";

    const auto requests_before = server.request_count();
    const auto lines_before = log_lines().size();
    push_queue(*state);  // what the file now holds
    queue_events(30, 32);
    push_queue(*state);
    push_queue(*state);  // nothing left: no request
    std::vector<std::string> sent;
    const auto seen = server.requests();
    for (std::size_t r = requests_before; r < seen.size(); ++r) {
      for (const auto& id : sent_ids(seen[r].body)) sent.push_back(id);
    }
    std::vector<std::string> want;
    for (const int n : c.sent) want.push_back(fmt::format("e{:04}", n));
    want.push_back("e0030");
    want.push_back("e0031");
    EXPECT_EQ(sent, want);
    EXPECT_EQ(state->queue.length(), 0u);
    EXPECT_EQ(OutboundQueue::load(path).length(), 0u);

    std::vector<std::string> told;
    const auto lines = log_lines();
    for (std::size_t k = lines_before; k < lines.size(); ++k) {
      const std::string& line = lines[k];
      EXPECT_EQ(line.find("queue read"), std::string::npos) << line;
      if (line.find("changed in place") != std::string::npos) told.push_back(line);
    }
    ASSERT_EQ(told.size(), 1u) << "one line, once";
    EXPECT_NE(told[0].find(fmt::format("{} pending record(s) are gone", c.gone)), std::string::npos)
        << told[0];
  }
}
}  // namespace
}  // namespace mirvek::agent
