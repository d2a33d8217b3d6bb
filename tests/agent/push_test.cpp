#include "agent/push.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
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
    api.ingest_timeout = std::chrono::milliseconds(3000);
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

// Behind a body limit of 1 MB (a proxy's, say), a batch holding one record of 5 MB is refused
// (413) whole. It goes again in halves, down to that record alone, which is set aside beside the
// queue, whole, and shown in the status and the log; every other record reaches the server once,
// and so do the records queued later.
TEST_F(PushTest, ARecordTooLargeForTheServerIsSetAsideAndTheRecordsAroundItGoOut) {
  server.set_body_limit(std::size_t{1} << 20);
  make_push_state(500);
  queue_events(0, 100);
  parse::EventPayload big = event(9000);
  big.raw = std::string(std::size_t{5} << 20, 'x');  // a 5 MB log line
  const QueueRecord big_record = queue_record_of(big);
  queue_raw(big_record);
  queue_events(100, 200);

  for (int push = 0; push < 3 && state->queue.length() > 0; ++push) push_queue(*state);
  EXPECT_EQ(state->queue.length(), 0u);
  queue_events(200, 220);  // written later
  push_queue(*state);

  std::vector<std::string> sent;
  for (const auto& request : server.requests()) {
    for (const auto& id : sent_ids(request.body)) sent.push_back(id);
    EXPECT_LE(request.body.size(), std::size_t{1} << 20);
  }
  std::vector<std::string> ordinary;
  for (int i = 0; i < 220; ++i) ordinary.push_back(fmt::format("e{:04}", i));
  EXPECT_EQ(sent, ordinary) << "each ordinary record once, in queue order";
  EXPECT_EQ(state->queue.length(), 0u);
  EXPECT_EQ(OutboundQueue::load(file(kQueueFileName)).length(), 0u);
  EXPECT_EQ(mirvek::testing::read_file(file(kQueueTooLargeFileName)), queue_record_line(big_record) + "\n")
      << "the whole record, kept beside the queue";

  const AgentStatus s = status();
  ASSERT_TRUE(s.lastSetAside.has_value());
  EXPECT_EQ(*s.lastSetAside, fmt::format("record e9000 ({} byte) rifiutato dal server perché troppo grande: "
                                         "messo da parte in queue.too-large.jsonl",
                                         queue_record_line(big_record).size()));
  EXPECT_FALSE(s.lastPushError.has_value());
  EXPECT_TRUE(s.lastPushAt.has_value());
  EXPECT_NE(serialize_agent_status_compact(s).find("\"lastSetAside\":\"record e9000 "), std::string::npos);
  const auto lines = log_lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("ERROR invio: record e9000 "); }),
            1);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(),
            "INFO invio: lotto di 201 record rifiutato (HTTP 413); inviato in parti più piccole");
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    EXPECT_FALSE(line.starts_with("ERROR invio fallito")) << line;
  }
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
  push_queue(*state);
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
// push: it ends there, and what was not taken stays queued for the next push. A record too large
// that cannot be set aside (its file cannot be written) stays queued too, shown as such, while the
// records behind it go on.
TEST_F(PushTest, AfterA413OtherFailuresKeepTheRecordsAndARecordThatCannotBeSetAsideStaysQueued) {
  server.set_body_limit(64 << 10);
  int answered = 0;
  server.on_post([&](const httplib::Request&, httplib::Response& res) {
    if (answered++ == 0) {
      res.status = 503;
      return;
    }
    res.set_content(R"({"snapshots":0,"events":1,"duplicates":0})", "application/json");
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
  AgentStatus s = status();
  EXPECT_FALSE(s.lastPushError.has_value());
  ASSERT_TRUE(s.lastSetAside.has_value());
  EXPECT_TRUE(s.lastSetAside->starts_with("record e9000 (")) << *s.lastSetAside;
  EXPECT_TRUE(
      s.lastSetAside->ends_with("non messo da parte (queue set aside: queue.too-large.jsonl: Is a "
                                "directory (os error 21)), resta in coda"))
      << *s.lastSetAside;
  EXPECT_EQ(queued_ids(), std::vector<std::string>{"e9000"});
  std::vector<std::string> sent;
  for (const auto& request : server.requests()) {
    for (const auto& id : sent_ids(request.body)) sent.push_back(id);
  }
  EXPECT_EQ(sent.size(), 20u + 10u) << "the first half once refused with 503, then all 20 once";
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
