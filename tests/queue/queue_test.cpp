#include "queue/queue.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "allocation_failure.h"
#include "applog/applog.h"
#include "support/data_folder.h"
#include "support/log_capture.h"
#include "support/queue_records.h"
#include "support/test_support.h"

namespace mirvek::agent {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

QueueRecord event(std::string id, std::int64_t cents = 100) {
  return QueueRecord{std::move(id), "event", Json{{"amountCents", cents}, {"kind", "DEPOSIT"}}};
}

std::vector<std::string> ids_of(const OutboundQueue& q) {
  std::vector<std::string> out;
  for (const auto& r : peek_records(q, q.length())) out.push_back(r.id);
  return out;
}

std::vector<std::string> file_lines(const fs::path& p) {
  std::vector<std::string> out;
  const std::string text = read_file(p);
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "file does not end with a line feed";
    if (end == std::string::npos) break;
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> error_lines(const applog::LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& l : capture.lines()) {
    if (l.find(" ERROR ") != std::string::npos) out.push_back(l);
  }
  return out;
}

class QueueTest : public mirvek::testing::DataFolderTest {
 protected:
  fs::path path = dir / "data" / "queue.jsonl";
};

TEST_F(QueueTest, LineIsCompactWithKeysInOrderAndPayloadKeysSorted) {
  QueueRecord r{"abc", "snapshot",
                Json{{"totalCents", 5}, {"businessDate", "2024-05-01"}, {"raw", "caffè \"x\""}}};
  EXPECT_EQ(
      queue_record_line(r),
      R"({"id":"abc","kind":"snapshot","payload":{"businessDate":"2024-05-01","raw":"caffè \"x\"","totalCents":5}})");
  EXPECT_EQ(queue_record_line(QueueRecord{"n", "event", nullptr}),
            R"({"id":"n","kind":"event","payload":null})");
}

TEST_F(QueueTest, BatchWritesOnlyNewLinesInOrderAndLeavesTheBatchEmpty) {
  OutboundQueue q(path);
  ASSERT_TRUE(push_record(q, event("p")));
  QueueLineBatch batch;
  // Refused: "p" (pending) and the second "b" (earlier in the same batch), at the start, in the
  // middle and at the end, so the kept lines are moved up around each gap.
  const std::vector<std::string> ids{"p", "a", "b", "b", "c", "p", "d", "b"};
  for (std::size_t i = 0; i < ids.size(); ++i)
    batch.add(ids[i], queue_record_line(event(ids[i], 10 + static_cast<std::int64_t>(i))));
  const auto outcome = q.push_lines(batch, true);
  EXPECT_EQ(outcome.accepted, (std::vector<bool>{false, true, true, false, true, false, true, false}));
  EXPECT_TRUE(outcome.written);
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(batch.bytes(), 0u);
  EXPECT_EQ(file_lines(path),
            (std::vector<std::string>{queue_record_line(event("p")), queue_record_line(event("a", 11)),
                                      queue_record_line(event("b", 12)), queue_record_line(event("c", 14)),
                                      queue_record_line(event("d", 16))}));
  EXPECT_EQ(ids_of(OutboundQueue::load(path)), (std::vector<std::string>{"p", "a", "b", "c", "d"}));
  // The emptied batch is used again.
  batch.add("e", queue_record_line(event("e")));
  EXPECT_EQ(q.push_lines(batch).accepted, std::vector<bool>{true});
  EXPECT_EQ(ids_of(q), (std::vector<std::string>{"p", "a", "b", "c", "d", "e"}));
}

TEST_F(QueueTest, ReadsAcceptedLineFormsAndRefusesTheRest) {
  struct Case {
    std::string line;
    std::optional<QueueRecord> want;
  };
  const QueueRecord a{"a", "event", Json{{"x", 1}}};
  for (const auto& c : std::vector<Case>{
           {R"({"id":"a","kind":"event","payload":{"x":1}})", a},
           {R"(  { "payload" : {"x":1}, "kind":"event", "id":"a", "extra":[1,2] }  )", a},
           {R"(["a","event",{"x":1}])", a},
           {R"({"id":"a","kind":"event","payload":null})", QueueRecord{"a", "event", nullptr}},
           {R"({"id":"a","kind":"event"})", std::nullopt},
           {R"({"id":1,"kind":"event","payload":{}})", std::nullopt},
           {R"({"id":"a","kind":null,"payload":{}})", std::nullopt},
           {R"({"id":"a","id":"b","kind":"event","payload":{}})", std::nullopt},
           {R"({"id":"a","kind":"event","payload":{}} x)", std::nullopt},
           {R"(["a","event"])", std::nullopt},
           {R"(["a","event",{},4])", std::nullopt},
           {R"("a")", std::nullopt},
           {"{\"id\":\"a\xff\",\"kind\":\"event\",\"payload\":{}}", std::nullopt},
           {"not json", std::nullopt},
       }) {
    EXPECT_EQ(parse_queue_line(c.line), c.want) << c.line;
  }
}

TEST_F(QueueTest, VeryDeepPayloadLineIsSkippedNotFatal) {
  std::string deep =
      R"({"id":"d","kind":"event","payload":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(parse_queue_line(deep), std::nullopt);
}

TEST_F(QueueTest, MissingFileGivesEmptyQueueAndFirstRecordCreatesFolderAndFile) {
  OutboundQueue q = OutboundQueue::load(path);
  EXPECT_EQ(q.length(), 0u);
  EXPECT_FALSE(fs::exists(path.parent_path()));
  EXPECT_TRUE(push_record(q, event("a")));
  EXPECT_EQ(file_lines(path), std::vector<std::string>{queue_record_line(event("a"))});
}

TEST_F(QueueTest, UncleanFileLosesOnlyUnreadableLinesAndIsRepairedOnce) {
  const std::string a = queue_record_line(event("a", 1));
  const std::string b = queue_record_line(event("b", 2));
  const std::string c = queue_record_line(event("c", 3));
  const std::string d = queue_record_line(event("d", 4));
  const std::string original = a + "\n" + "\n" + "   \n" + "garbage\n" + b + "\n" +
                               "{\"id\":\"x\xc3\",\"kind\":\"e\"}\n" + queue_record_line(event("a", 99)) +
                               "\n" + c + "\r\n" + d;
  fs::create_directories(path.parent_path());
  write_file(path, original);

  applog::LogCapture capture;
  OutboundQueue q = OutboundQueue::load(path);
  EXPECT_EQ(ids_of(q), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(peek_records(q, 1).front(), event("a", 1)) << "the first line of an id wins";
  EXPECT_EQ(file_lines(path), (std::vector<std::string>{a, b, c, d})) << "rewritten clean, plain line feeds";
  const std::string kept = read_file(path.parent_path() / "queue.broken.txt");
  EXPECT_NE(kept.find("\nline 4: garbage\nline 6: {\"id\":\"x\xc3\",\"kind\":\"e\"}\n"), std::string::npos)
      << kept;
  EXPECT_EQ(error_lines(capture).size(), 1u);
  EXPECT_FALSE(fs::exists(path.parent_path() / "queue.jsonl.tmp"));

  // A second load of the repaired file is clean: nothing kept, no log line.
  fs::remove(path.parent_path() / "queue.broken.txt");
  OutboundQueue again = OutboundQueue::load(path);
  EXPECT_EQ(ids_of(again), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_FALSE(fs::exists(path.parent_path() / "queue.broken.txt"));
  EXPECT_EQ(error_lines(capture).size(), 1u);
}

TEST_F(QueueTest, TornLastLineLosesOnlyThatLineAndLaterAppendsStayWhole) {
  const std::string a = queue_record_line(event("a"));
  const std::string b = queue_record_line(event("b"));
  fs::create_directories(path.parent_path());
  write_file(path, a + "\n" + b.substr(0, b.size() / 2));

  OutboundQueue q = OutboundQueue::load(path);
  EXPECT_EQ(ids_of(q), std::vector<std::string>{"a"});
  EXPECT_TRUE(push_record(q, event("c")));
  EXPECT_EQ(file_lines(path), (std::vector<std::string>{a, queue_record_line(event("c"))}));
}

TEST_F(QueueTest, AppendAfterAFileWithoutFinalLineFeedStartsANewLine) {
  // A file that was cut after a complete record but before its line feed, and could not be
  // repaired at load (the folder was not writable then), must not glue the next record to it.
  const std::string a = queue_record_line(event("a"));
  fs::create_directories(path.parent_path());
  OutboundQueue q = OutboundQueue::load(path);
  write_file(path, a);  // appears after load, as if written by an earlier crash
  EXPECT_TRUE(push_record(q, event("b")));
  EXPECT_EQ(file_lines(path), (std::vector<std::string>{a, queue_record_line(event("b"))}));
}

TEST_F(QueueTest, PendingIdIsRefusedUntilRemoved) {
  OutboundQueue q = OutboundQueue::load(path);
  ASSERT_TRUE(push_record(q, event("a", 1)));
  const std::string before = read_file(path);
  EXPECT_FALSE(push_record(q, event("a", 2)));
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(q.length(), 1u);
  q.remove_ids({"a"});
  EXPECT_TRUE(push_record(q, event("a", 2)));
  EXPECT_EQ(peek_records(q, 5), std::vector<QueueRecord>{event("a", 2)});
}

TEST_F(QueueTest, RecordWithAnIdThatIsNotUtf8CanStillBeRemoved) {
  OutboundQueue q = OutboundQueue::load(path);
  ASSERT_TRUE(push_record(q, event("bad\xff")));
  const auto batch = peek_records(q, 1);
  ASSERT_EQ(batch.size(), 1u);
  q.remove_ids({batch[0].id});
  EXPECT_EQ(q.length(), 0u) << "a record that can never be removed would block the head of the queue";
}

TEST_F(QueueTest, PushManyAcceptsNewIdsInOrderAndRefusesRepeatsWithinTheList) {
  OutboundQueue q = OutboundQueue::load(path);
  ASSERT_TRUE(push_record(q, event("old")));
  const auto out = push_records(q, {event("x"), event("old"), event("y"), event("x")});
  EXPECT_EQ(out.accepted, (std::vector<bool>{true, false, true, false}));
  EXPECT_TRUE(out.written);
  EXPECT_EQ(ids_of(q), (std::vector<std::string>{"old", "x", "y"}));
  EXPECT_EQ(ids_of(OutboundQueue::load(path)), (std::vector<std::string>{"old", "x", "y"}));
}

TEST_F(QueueTest, PeekBatchTakesTheOldestUpToTheLimit) {
  OutboundQueue q = OutboundQueue::load(path);
  push_records(q, {event("1"), event("2"), event("3")});
  struct Case {
    std::size_t limit;
    std::vector<std::string> ids;
  };
  for (const auto& c :
       std::vector<Case>{{0, {}}, {2, {"1", "2"}}, {3, {"1", "2", "3"}}, {50, {"1", "2", "3"}}}) {
    std::vector<std::string> got;
    for (const auto& r : peek_records(q, c.limit)) got.push_back(r.id);
    EXPECT_EQ(got, c.ids) << c.limit;
  }
  EXPECT_EQ(q.length(), 3u);
}

TEST_F(QueueTest, RemovalKeepsOrderOfTheRestAndRewritesTheFile) {
  OutboundQueue q = OutboundQueue::load(path);
  push_records(q, {event("1"), event("2"), event("3"), event("4")});
  q.remove_ids({"3", "1", "not-pending"});
  EXPECT_EQ(ids_of(q), (std::vector<std::string>{"2", "4"}));
  EXPECT_EQ(file_lines(path),
            (std::vector<std::string>{queue_record_line(event("2")), queue_record_line(event("4"))}));
  EXPECT_TRUE(push_record(q, event("1")));
  q.remove_ids({"2", "4", "1"});
  EXPECT_EQ(q.length(), 0u);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(QueueTest, EmptyRemovalAndUnknownIdsWriteNothing) {
  OutboundQueue q = OutboundQueue::load(path);
  push_records(q, {event("1"), event("2")});
  const std::string before = read_file(path);
  struct stat st_before {};
  ::stat(path.c_str(), &st_before);

  for (const std::vector<std::string>& ids : {std::vector<std::string>{}, std::vector<std::string>{"zzz"}}) {
    q.remove_ids(ids);
    struct stat st_after {};
    ::stat(path.c_str(), &st_after);
    EXPECT_EQ(st_after.st_ino, st_before.st_ino) << "a removal of nothing must not replace the file";
    EXPECT_EQ(read_file(path), before);
  }
  EXPECT_EQ(q.length(), 2u);
}

TEST_F(QueueTest, RecordQueuedWhileFolderCannotBeWrittenStaysAndReachesTheFileLater) {
  // The data folder's place is taken by a plain file, so nothing can be created there.
  const fs::path blocked = dir / "blocked";
  write_file(blocked, "x");
  OutboundQueue q = OutboundQueue::load(blocked / "queue.jsonl");

  applog::LogCapture capture;
  const auto out = push_records(q, {event("a"), event("b")});
  EXPECT_EQ(out.accepted, (std::vector<bool>{true, true}));
  EXPECT_FALSE(out.written);
  EXPECT_EQ(q.length(), 2u);
  EXPECT_EQ(q.published_length(), 2u);
  const auto errors = error_lines(capture);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("ERROR queue persist: queue dir: "), std::string::npos) << errors[0];

  fs::remove(blocked);
  const auto later = push_records(q, {event("c")});
  EXPECT_TRUE(later.written);
  EXPECT_EQ(ids_of(OutboundQueue::load(blocked / "queue.jsonl")), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(QueueTest, FailedRemovalRewriteKeepsRemovalInMemoryAndCatchesUpLater) {
  OutboundQueue q = OutboundQueue::load(path);
  push_records(q, {event("1"), event("2")});
  // A folder where the temporary file must go makes the rewrite fail.
  fs::create_directory(path.parent_path() / "queue.jsonl.tmp");
  applog::LogCapture capture;
  q.remove_ids({"1"});
  EXPECT_EQ(ids_of(q), std::vector<std::string>{"2"});
  ASSERT_EQ(error_lines(capture).size(), 1u);
  EXPECT_NE(error_lines(capture)[0].find("queue persist: queue write: "), std::string::npos);
  EXPECT_EQ(file_lines(path).size(), 2u) << "the file still holds the removed record";

  fs::remove(path.parent_path() / "queue.jsonl.tmp");
  EXPECT_TRUE(push_record(q, event("3")));
  EXPECT_EQ(ids_of(OutboundQueue::load(path)), (std::vector<std::string>{"2", "3"}));
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(QueueTest, BlankedLinesLoadWithoutARewriteAndATornLastLineIsDropped) {
  const std::string a = queue_record_line(event("a", 1));
  const std::string b = queue_record_line(event("b", 2));
  const std::string c = queue_record_line(event("c", 3));
  fs::create_directories(path.parent_path());
  struct Case {
    std::string name, content;
    std::vector<std::string> ids;
    bool rewritten;
  };
  for (const auto& k : std::vector<Case>{
           {"blanked lines",
            a + "\n" + std::string(b.size(), ' ') + "\n\n \t \n" + c + "\n",
            {"a", "c"},
            false},
           {"only blanked lines",
            std::string(a.size(), ' ') + "\n" + std::string(b.size(), ' ') + "\n",
            {},
            false},
           {"torn last line",
            a + "\n" + std::string(b.size(), ' ') + "\n" + c.substr(0, c.size() - 9),
            {"a"},
            true},
           {"last line without its line feed", a + "\n" + c, {"a", "c"}, true},
       }) {
    SCOPED_TRACE(k.name);
    write_file(path, k.content);
    const ino_t before = inode_of(path);
    OutboundQueue q = OutboundQueue::load(path);
    EXPECT_EQ(ids_of(q), k.ids);
    EXPECT_EQ(inode_of(path) != before, k.rewritten);
    if (!k.rewritten) {
      EXPECT_EQ(read_file(path), k.content);
    }
    // Whatever the file held, the next record lands on a line of its own and everything reads back.
    EXPECT_TRUE(push_record(q, event("n", 9)));
    std::vector<std::string> want = k.ids;
    want.push_back("n");
    EXPECT_EQ(ids_of(OutboundQueue::load(path)), want);
    EXPECT_EQ(peek_records(q, 9).back(), event("n", 9));
  }
}

TEST_F(QueueTest, RemovalBlanksLinesInPlaceAndTheFileIsCompactedOnceHalfOfItIsDead) {
  OutboundQueue q = OutboundQueue::load(path);
  std::vector<QueueRecord> records;
  for (int i = 0; i < 10; ++i) records.push_back(event(std::to_string(i), i));
  push_records(q, records);
  const ino_t inode = inode_of(path);
  const std::string before = read_file(path);

  // Not at the head: the 3rd and the 7th, then the head.
  q.remove_ids({"2", "6"});
  q.remove_ids({"0"});
  const std::string after = read_file(path);
  EXPECT_EQ(inode_of(path), inode) << "a removal below half of the file is done in place";
  ASSERT_EQ(after.size(), before.size());
  const auto lines = file_lines(path);
  ASSERT_EQ(lines.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    const bool removed = i == 0 || i == 2 || i == 6;
    EXPECT_EQ(lines[i], removed ? std::string(queue_record_line(records[i]).size(), ' ')
                                : queue_record_line(records[i]));
  }
  const std::vector<std::string> left = {"1", "3", "4", "5", "7", "8", "9"};
  EXPECT_EQ(ids_of(q), left);
  EXPECT_EQ(ids_of(OutboundQueue::load(path)), left);
  EXPECT_EQ(peek_records(q, 2), (std::vector<QueueRecord>{records[1], records[3]}));

  // Two more: dead lines reach half of the file, which is rewritten with the pending lines only.
  q.remove_ids({"9", "4"});
  EXPECT_NE(inode_of(path), inode);
  EXPECT_EQ(file_lines(path),
            (std::vector<std::string>{queue_record_line(records[1]), queue_record_line(records[3]),
                                      queue_record_line(records[5]), queue_record_line(records[7]),
                                      queue_record_line(records[8])}));
  // The index follows the rewrite: reads, appends and further removals land on the right lines.
  EXPECT_TRUE(push_record(q, event("x", 42)));
  q.remove_ids({"5"});
  EXPECT_EQ(peek_records(q, 10),
            (std::vector<QueueRecord>{records[1], records[3], records[7], records[8], event("x", 42)}));
  EXPECT_EQ(peek_records(OutboundQueue::load(path), 10), peek_records(q, 10));
  EXPECT_FALSE(fs::exists(path.parent_path() / "queue.jsonl.tmp"));
}

// Every load that finds unreadable lines keeps them, numbered, in queue.broken.txt in place of the
// last incident's: one file, within a fixed cap (its header included) however large the queue and
// the lines and however many the incidents, never more readable than the queue file nor than the
// owner left the file it replaces.
TEST_F(QueueTest, UnreadableLinesAreKeptNumberedInOneBoundedFileNeverMoreReadableThanTheQueue) {
  fs::create_directories(path.parent_path());
  const fs::path folder = path.parent_path();
  const fs::path kept = folder / "queue.broken.txt";
  const std::string good = queue_record_line(event("a"));
  struct Case {
    mode_t file_mode;
    std::optional<mode_t> kept_before;  // the mode the owner gave the earlier file; none: removed
    mode_t kept_mode;
    std::size_t junk_lines;  // unreadable lines
    std::size_t junk_size;
  };
  int incident = 0;
  for (const auto& c : std::vector<Case>{{0600, std::nullopt, 0600, 1, 1024},
                                         {0664, std::nullopt, 0644, 20000, 1024},
                                         {0640, 0644, 0640, 2, 1024},
                                         {0644, 0600, 0600, 2, 1024},
                                         {0644, 0644, 0644, 1, kQueueBrokenCap + 10}}) {
    SCOPED_TRACE(++incident);
    std::string original = good + "\n";
    const std::string tag = "incident-" + std::to_string(incident) + "-";
    for (std::size_t k = 0; k < c.junk_lines; ++k) original += tag + std::string(c.junk_size, 'j') + "\n";
    write_file(path, original);
    ASSERT_EQ(::chmod(path.c_str(), c.file_mode), 0);
    if (c.kept_before) {
      ASSERT_EQ(::chmod(kept.c_str(), *c.kept_before), 0);
    } else {
      fs::remove(kept);
    }
    applog::LogCapture capture;
    OutboundQueue q = OutboundQueue::load(path);
    EXPECT_EQ(ids_of(q), std::vector<std::string>{"a"});
    const std::string text = read_file(kept);
    EXPECT_LE(text.size(), kQueueBrokenCap);
    EXPECT_GT(text.size(), std::min<std::size_t>(kQueueBrokenCap - 4096, c.junk_lines * c.junk_size));
    EXPECT_EQ(text.find("incident-" + std::to_string(incident - 1) + "-"), std::string::npos)
        << "the earlier incident is replaced";
    if (c.junk_size < kQueueBrokenCap) {
      EXPECT_NE(text.find("line 2: " + tag + std::string(c.junk_size, 'j') + "\n"), std::string::npos);
    } else {
      EXPECT_NE(text.find("line 2: " + tag + "jjj"), std::string::npos);
      EXPECT_NE(text.find(" more bytes)\n"), std::string::npos);
    }
    if (c.junk_lines == 2) {
      EXPECT_NE(text.find("line 3: " + tag), std::string::npos);
    }
    EXPECT_NE(text.find(std::to_string(c.junk_lines) + " unreadable line(s)"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.kept_mode);
    const auto errors = error_lines(capture);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(std::to_string(c.junk_lines) + " unreadable line(s)"), std::string::npos)
        << errors[0];
    EXPECT_NE(errors[0].find("queue.broken.txt"), std::string::npos) << errors[0];
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"queue.broken.txt", "queue.jsonl"}));
}

// A queue file the owner made private stays so through every whole rewrite: the repair at load,
// the compaction once half of it is dead, and the rewrite after the path was replaced. The mode is
// never widened, only ever kept (or narrowed to the narrower of the two files).
TEST_F(QueueTest, RewritesKeepTheModeTheOwnerGaveTheFile) {
  const fs::path folder = path.parent_path();
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0660}}) {
    SCOPED_TRACE(fmt::format("{:o}", mode));
    fs::remove_all(folder);
    fs::create_directories(folder);
    // Repair at load: a line ended by CR LF makes the file unclean.
    write_file(path, queue_record_line(event("a")) + "\r\n" + queue_record_line(event("b")) + "\n");
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    const ino_t first = inode_of(path);
    OutboundQueue q = OutboundQueue::load(path);
    ASSERT_NE(inode_of(path), first) << "the load repairs the file";
    EXPECT_EQ(mode_of(path), mode) << "repair at load";

    // Compaction: removals until half of the file is dead.
    std::vector<QueueRecord> more;
    for (int i = 0; i < 6; ++i) more.push_back(event("m" + std::to_string(i), i));
    push_records(q, more);
    const ino_t before = inode_of(path);
    q.remove_ids({"a", "b", "m0", "m1"});
    ASSERT_NE(inode_of(path), before) << "the removal compacts the file";
    EXPECT_EQ(mode_of(path), mode) << "compaction";

    // Replaced by a file readable by all: the rewrite takes the narrower of the two.
    const fs::path other = dir / "other.jsonl";
    write_file(other, queue_record_line(event("x")) + "\n");
    ASSERT_EQ(::chmod(other.c_str(), 0644), 0);
    fs::rename(other, path);
    ASSERT_TRUE(q.persist());
    EXPECT_EQ(mode_of(path), mode & 0644) << "rewrite over a replaced file";
    EXPECT_EQ(ids_of(OutboundQueue::load(path)), (std::vector<std::string>{"m2", "m3", "m4", "m5", "x"}));
  }
}

// FIFOs planted at the names the queue writes its temporary copies under: the load that must copy
// the file aside and rewrite it, and the removal that must rewrite it, fail instead of waiting for
// a reader, and no record is lost.
TEST_F(QueueTest, FifosAtTheTemporaryNamesFailTheRewriteWithoutHoldingTheQueue) {
  const fs::path folder = path.parent_path();
  fs::create_directories(folder);
  const std::vector<fs::path> fifos = {folder / "queue.jsonl.tmp", folder / "queue.broken.tmp"};
  for (const auto& f : fifos) ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0);
  write_file(path, queue_record_line(event("a")) + "\nnot a record\n");
  applog::LogCapture capture;
  std::vector<std::string> ids;
  ASSERT_TRUE(mirvek::testing::finishes_without_fifo_peer(
      [&] {
        OutboundQueue q = OutboundQueue::load(path);
        push_record(q, event("b"));
        q.remove_ids({"a"});
        ids = ids_of(q);
      },
      fifos));
  EXPECT_EQ(ids, std::vector<std::string>{"b"});
  EXPECT_FALSE(error_lines(capture).empty());
  for (const auto& f : fifos) EXPECT_TRUE(fs::is_fifo(f)) << f;

  for (const auto& f : fifos) fs::remove(f);
  const auto again = ids_of(OutboundQueue::load(path));
  EXPECT_NE(std::find(again.begin(), again.end(), "b"), again.end())
      << "the record appended meanwhile is in the file";
}

// A queue file that cannot be read: its place is taken by a folder (reading it fails with EISDIR,
// which works for root too, unlike taking away read permission).
TEST_F(QueueTest, UnreadableFileIsNeverTouchedAndItsRecordsComeFirstOnceItReads) {
  fs::create_directories(path);
  write_file(path / "inside", "x");
  applog::LogCapture capture;
  OutboundQueue q = OutboundQueue::load(path);
  EXPECT_TRUE(q.file_unreadable());
  ASSERT_EQ(error_lines(capture).size(), 1u);
  EXPECT_NE(error_lines(capture)[0].find("queue load: "), std::string::npos);

  const auto out = push_records(q, {event("m1"), event("shared", 1), event("m2")});
  EXPECT_EQ(out.accepted, (std::vector<bool>{true, true, true}));
  EXPECT_FALSE(out.written);
  push_record(q, event("gone"));
  q.remove_ids({"gone"});
  EXPECT_EQ(q.length(), 3u);
  EXPECT_EQ(q.published_length(), 3u);
  EXPECT_EQ(ids_of(q), (std::vector<std::string>{"m1", "shared", "m2"}));
  q.retry_unreadable_file();  // still a folder
  EXPECT_TRUE(q.file_unreadable());
  EXPECT_EQ(error_lines(capture).size(), 1u) << "one ERROR line, not one per attempt";
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(read_file(path / "inside"), "x");
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    EXPECT_EQ(entry.path().filename(), "queue.jsonl") << "nothing set aside or written beside it";
  }

  // The file reads again: its records first (its copy of a shared id wins), then the held ones.
  fs::remove_all(path);
  write_file(path, queue_record_line(event("f1")) + "\n" + queue_record_line(event("shared", 2)) + "\n");
  q.retry_unreadable_file();
  EXPECT_FALSE(q.file_unreadable());
  EXPECT_EQ(ids_of(q), (std::vector<std::string>{"f1", "shared", "m1", "m2"}));
  EXPECT_EQ(peek_records(q, 2).back(), event("shared", 2));
  EXPECT_EQ(ids_of(OutboundQueue::load(path)), (std::vector<std::string>{"f1", "shared", "m1", "m2"}));
  EXPECT_EQ(error_lines(capture).size(), 1u);
}

namespace interrupted {

std::vector<std::string> info_lines(const applog::LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& l : capture.lines()) {
    if (l.find(" INFO ") != std::string::npos) out.push_back(l);
  }
  return out;
}

// Records whose lines all have one length, so the records a zeroed block took are known.
std::vector<QueueRecord> even_records(int n) {
  std::vector<QueueRecord> out;
  for (int i = 0; i < n; ++i) {
    const std::string id = fmt::format("r{:04}", i);
    out.push_back(QueueRecord{id, "event", Json{{"amountCents", 100}, {"raw", std::string(330, 'x')}}});
  }
  return out;
}

}  // namespace interrupted

// What only an interrupted write leaves is dropped quietly (one INFO line counting the records, no
// ERROR, nothing set aside); the records around it stay, and the file is repaired.
TEST_F(QueueTest, WhatAnInterruptedWriteLeavesIsDroppedQuietlyAndCountedInRecords) {
  const auto records = interrupted::even_records(40);
  std::string whole;
  std::vector<std::string> lines;
  for (const auto& r : records) {
    lines.push_back(queue_record_line(r));
    whole += lines.back() + "\n";
  }
  const std::size_t length = lines[0].size() + 1;
  for (const auto& l : lines) ASSERT_EQ(l.size() + 1, length);
  auto ids_but = [&](std::vector<int> gone) {
    std::vector<std::string> out;
    for (int i = 0; i < 40; ++i) {
      if (std::find(gone.begin(), gone.end(), i) == gone.end()) out.push_back(records[i].id);
    }
    return out;
  };
  auto with_line = [&](int i, const std::string& text) {
    std::string out;
    for (int k = 0; k < 40; ++k) out += (k == i ? text : lines[k]) + "\n";
    return out;
  };
  // A 4 KiB block zeroed where appended data never reached the disk: every record it touches.
  std::string zeroed_block = whole;
  std::fill(zeroed_block.begin() + 4096, zeroed_block.begin() + 8192, '\0');
  std::vector<int> in_block;
  for (int i = 0; i < 40; ++i) {
    if (i * length < 8192 && (i + 1) * length > 4096) in_block.push_back(i);
  }
  // Zeros ending right where a record starts: that record is whole and stays.
  std::string zeros_to_a_line_start = whole;
  std::fill(zeros_to_a_line_start.begin() + 5 * length + 7, zeros_to_a_line_start.begin() + 9 * length, '\0');
  struct Case {
    std::string name, content;
    std::vector<std::string> ids;
    std::size_t dropped;
  };
  const std::string& l7 = lines[7];
  for (const auto& c : std::vector<Case>{
           {"a blanking cut short at its start", with_line(7, std::string(100, ' ') + l7.substr(100)),
            ids_but({7}), 1},
           {"a blanking cut short at its end",
            with_line(7, l7.substr(0, 60) + std::string(l7.size() - 60, ' ')), ids_but({7}), 1},
           {"a blanking and an append cut short",
            with_line(7, l7.substr(0, 1) + std::string(l7.size() - 1, ' ')) + std::string(30, ' ') +
                lines[0].substr(30),
            ids_but({7}), 2},
           {"an append cut short", whole + l7.substr(0, 200), ids_but({}), 1},
           {"a zeroed 4 KiB block", zeroed_block, ids_but(in_block), in_block.size()},
           {"zeros up to a line start", zeros_to_a_line_start, ids_but({5, 6, 7, 8}), 4},
           {"zeros at the end", whole + std::string(3 * length, '\0'), ids_but({}), 3},
       }) {
    SCOPED_TRACE(c.name);
    fs::create_directories(path.parent_path());
    write_file(path, c.content);
    applog::LogCapture capture;
    OutboundQueue q = OutboundQueue::load(path);
    EXPECT_EQ(ids_of(q), c.ids);
    EXPECT_TRUE(error_lines(capture).empty()) << error_lines(capture).front();
    const auto info = interrupted::info_lines(capture);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_NE(info[0].find(fmt::format("queue load: dropped {} record(s) of ", c.dropped)), std::string::npos)
        << info[0];
    EXPECT_FALSE(fs::exists(path.parent_path() / "queue.broken.txt"));
    // Repaired at once: the next load finds the file clean.
    applog::LogCapture again;
    EXPECT_EQ(ids_of(OutboundQueue::load(path)), c.ids);
    EXPECT_TRUE(again.lines().empty());
  }
  // Anything else stays unreadable: a space inside a line that is not a record, a line cut short
  // that is not the last.
  for (const std::string& bad : {l7.substr(0, 40) + " " + l7.substr(41), l7.substr(0, 200)}) {
    write_file(path, with_line(7, bad));
    applog::LogCapture capture;
    EXPECT_EQ(ids_of(OutboundQueue::load(path)), ids_but({7}));
    EXPECT_EQ(error_lines(capture).size(), 1u);
    EXPECT_TRUE(fs::exists(path.parent_path() / "queue.broken.txt"));
    fs::remove(path.parent_path() / "queue.broken.txt");
  }
}

// A small file system of its own (tmpfs), unmounted at the end; skipped where mounting is not
// permitted.
class SmallFileSystem {
 public:
  SmallFileSystem(const fs::path& where, std::size_t bytes) : where_(where) {
    fs::create_directories(where_);
    const std::string options = fmt::format("size={}", bytes);
    if (::mount("tmpfs", where_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      reason_ = fmt::format("mounting a tmpfs is not permitted here: {}", std::strerror(errno));
    }
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& reason() const { return reason_; }
  // Fills what is left with one file, so any new block fails with "No space left on device".
  void fill() const {
    std::FILE* f = std::fopen((where_ / "filler").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    std::fclose(f);
    std::FILE* g = std::fopen((where_ / "filler2").c_str(), "wb");
    if (g != nullptr) {
      while (std::fputc('f', g) != EOF && std::fflush(g) == 0) {
      }
      std::fclose(g);
    }
  }

 private:
  fs::path where_;
  bool mounted_ = false;
  std::string reason_;
};

// With the disk full the unreadable lines cannot be kept; the queue goes on all the same: removed
// records are blanked in place, so a restart does not send them again.
TEST_F(QueueTest, UnreadableLinesThatCannotBeKeptOnAFullDiskDoNotHoldTheQueue) {
  const fs::path folder = dir / "small";
  SmallFileSystem small(folder, 256 * 1024);
  if (!small.mounted()) GTEST_SKIP() << small.reason();
  const fs::path queue_file = folder / "queue.jsonl";
  std::string content;
  for (int i = 0; i < 20; ++i) {
    content += queue_record_line(event("r" + std::to_string(i), i)) + "\n";
    if (i == 3) content += "not a record\n";
  }
  write_file(queue_file, content);
  small.fill();

  applog::LogCapture capture;
  OutboundQueue q = OutboundQueue::load(queue_file);
  ASSERT_EQ(q.length(), 20u);
  const auto errors = error_lines(capture);
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors[0].find("could not be kept"), std::string::npos) << errors[0];
  EXPECT_FALSE(fs::exists(folder / "queue.broken.txt"));

  std::vector<std::string> sent;
  for (const auto& line : q.peek_lines(5)) sent.push_back(line.id);
  q.remove_ids(sent);
  EXPECT_EQ(q.length(), 15u);
  const auto after = ids_of(OutboundQueue::load(queue_file));
  EXPECT_EQ(after.size(), 15u);
  for (const auto& id : sent) EXPECT_EQ(std::find(after.begin(), after.end(), id), after.end()) << id;
}

// The queue file removed, or replaced by another, while the queue lives: reads still come from the
// file the queue holds, nothing is written into a file it did not write, and the next write puts
// every pending record back at the path, followed by the other file's own.
TEST_F(QueueTest, FileRemovedOrReplacedFromOutsideLosesNothing) {
  const fs::path folder = path.parent_path();
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "removed");
    fs::remove_all(folder);
    OutboundQueue q = OutboundQueue::load(path);
    push_records(q, {event("a", 1), event("b", 2), event("c", 3)});
    const fs::path other = dir / "other.jsonl";
    const std::string other_text =
        queue_record_line(event("x", 7)) + "\n" + queue_record_line(event("b", 99)) + "\n";
    if (replaced) {
      write_file(other, other_text);
      fs::create_hard_link(other, dir / "other-link.jsonl");  // to see its bytes after the rename
      fs::rename(other, path);
    } else {
      fs::remove(path);
    }

    applog::LogCapture capture;
    // A batch read now is the queue's own records, none taken as undecodable.
    EXPECT_EQ(peek_records(q, 5), (std::vector<QueueRecord>{event("a", 1), event("b", 2), event("c", 3)}));
    // New records and a removal: the path gets the pending records again, never a blank inside
    // the other file.
    EXPECT_TRUE(push_record(q, event("d", 4)));
    q.remove_ids({"a"});
    // The other file's records follow the pending ones; its copy of a pending id is not taken.
    const std::vector<QueueRecord> want =
        replaced ? std::vector<QueueRecord>{event("b", 2), event("c", 3), event("x", 7), event("d", 4)}
                 : std::vector<QueueRecord>{event("b", 2), event("c", 3), event("d", 4)};
    EXPECT_EQ(peek_records(q, 9), want);
    EXPECT_EQ(peek_records(OutboundQueue::load(path), 9), want);
    if (replaced) {
      EXPECT_EQ(read_file(dir / "other-link.jsonl"), other_text) << "the other file was written into";
      fs::remove(dir / "other-link.jsonl");
    }
    for (const auto& line : error_lines(capture)) {
      EXPECT_EQ(line.find("queue read"), std::string::npos) << line;
    }
    EXPECT_EQ(error_lines(capture).size(), 1u)
        << "one line telling that the file was lost from under the queue";
  }
}

// Memory runs out in the middle of taking in an outside change or of adding records (a real
// std::bad_alloc from the n-th allocation, for every n until the call gets through): the call
// changes the queue whole or not at all, never leaving a record without its line, so later reads,
// pushes and rewrites still work and nothing pending is lost.
TEST_F(QueueTest, AllocationFailureLeavesTheQueueAsItWasOrAsTheCallLeavesIt) {
  enum class Outside { none, folder_at_path, other_file_at_path, cut_in_place };
  const fs::path folder = path.parent_path();
  // Ids of both kinds the index keeps: 64 hex digits (packed) and any other text.
  auto id_of = [](const std::string& tag, int k) {
    return k % 2 == 0 ? fmt::format("{:064x}", (std::hash<std::string>{}(tag) << 8) + k)
                      : fmt::format("{}-{}", tag, k);
  };
  std::vector<std::string> universe;
  std::vector<QueueLine> base, theirs, batch;
  for (int k = 0; k < 40; ++k)
    base.push_back(QueueLine{id_of("base", k), queue_record_line(event(id_of("base", k), k))});
  for (int k = 0; k < 12; ++k)
    theirs.push_back(QueueLine{id_of("theirs", k), queue_record_line(event(id_of("theirs", k), k))});
  theirs.push_back(base[7]);  // pending already: the queue's copy stays
  for (int k = 0; k < 30; ++k)
    batch.push_back(QueueLine{id_of("new", k), queue_record_line(event(id_of("new", k), k))});
  batch.push_back(base[5]);  // pending already: refused
  for (const auto* list : {&base, &theirs, &batch})
    for (const auto& l : *list) universe.push_back(l.id);

  // Which ids are pending, and how many.
  using Shape = std::pair<std::size_t, std::vector<bool>>;
  auto shape = [&](const OutboundQueue& q) {
    Shape out{q.length(), {}};
    for (const auto& id : universe) out.second.push_back(q.contains(id));
    return out;
  };
  auto prepare = [&](Outside outside) {
    fs::remove_all(folder);
    OutboundQueue q = OutboundQueue::load(path);
    q.push_lines(base);
    q.remove_ids({base[3].id});  // a blanked line
    switch (outside) {
      case Outside::none:
        break;
      case Outside::folder_at_path:
        fs::remove(path);
        fs::create_directory(path);
        break;
      case Outside::other_file_at_path: {
        std::string text;
        for (const auto& l : theirs) text += l.line + "\n";
        write_file(dir / "other.jsonl", text);
        fs::rename(dir / "other.jsonl", path);
        break;
      }
      case Outside::cut_in_place: {
        // At a line end: a torn line would go through the JSON library, whose destructors allocate
        // (and so end the process when that fails).
        const std::string text = read_file(path);
        std::size_t end = 0;
        for (int k = 0; k < 20; ++k) end = text.find('\n', end) + 1;
        EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(end)), 0);
        break;
      }
    }
    return q;
  };
  // The ids pending once the queue has taken in the change and the batch, as read back.
  auto finish = [&](OutboundQueue& q, Outside outside) {
    std::vector<std::string> ids;
    for (const auto& l : q.peek_lines(q.length())) ids.push_back(l.id);
    EXPECT_EQ(ids.size(), q.length());
    if (outside == Outside::folder_at_path) fs::remove(path);
    EXPECT_TRUE(q.persist());
    std::vector<std::string> loaded;
    for (const auto& l : OutboundQueue::load(path).peek_lines(q.length() + 1)) loaded.push_back(l.id);
    EXPECT_EQ(loaded, ids);
    return ids;
  };

  for (const Outside outside :
       {Outside::none, Outside::folder_at_path, Outside::other_file_at_path, Outside::cut_in_place}) {
    SCOPED_TRACE(static_cast<int>(outside));
    applog::LogCapture quiet;
    // Without a failure: the shapes before and after each step, and what is pending at the end.
    OutboundQueue reference = prepare(outside);
    const Shape before_follow = shape(reference);
    reference.follow_outside_change();
    const Shape after_follow = shape(reference);
    reference.push_lines(batch);
    const Shape after_push = shape(reference);
    const std::vector<std::string> want = finish(reference, outside);
    ASSERT_GT(want.size(), 40u);

    std::size_t failures = 0;
    bool through = false;
    for (std::size_t nth = 1; !through && nth < 20000; ++nth) {
      SCOPED_TRACE(nth);
      OutboundQueue q = prepare(outside);
      bool failed = false;
      {
        const testing::FailAllocation fail(nth);
        try {
          q.follow_outside_change();
        } catch (const std::bad_alloc&) {
          failed = true;
        }
      }
      if (failed) {
        const Shape now = shape(q);
        EXPECT_TRUE(now == before_follow || now == after_follow);
        q.follow_outside_change();
      }
      ASSERT_EQ(shape(q), after_follow);
      std::vector<QueueLine> lines = batch;
      {
        const testing::FailAllocation fail(failed ? 0 : nth);
        try {
          q.push_lines(std::move(lines));
        } catch (const std::bad_alloc&) {
          failed = true;
          const Shape now = shape(q);
          EXPECT_TRUE(now == after_follow || now == after_push);
          if (now == after_follow) q.push_lines(batch);
        }
      }
      ASSERT_EQ(shape(q), after_push);
      ASSERT_EQ(finish(q, outside), want);
      if (failed) {
        ++failures;
      } else {
        through = true;
      }
    }
    EXPECT_TRUE(through);
    // Every scenario allocates at least this often; fewer failures would mean the hook missed.
    EXPECT_GE(failures, 5u);
    std::cout << "scenario " << static_cast<int>(outside) << ": " << failures << " allocation failures\n";
  }
}
// A file that reads again after a time it could not be read is taken as the queue's file state:
// the records queued meanwhile follow its own, and the ids the server accepted meanwhile and the
// counts of records appended and made durable stay what they were.
TEST_F(QueueTest, AFileThatReadsAgainKeepsTheAcceptedIdsAndTheCounts) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), d(64, 'd');
  fs::create_directories(path);  // not a file: unreadable
  OutboundQueue q = OutboundQueue::load(path);
  ASSERT_TRUE(q.file_unreadable());
  push_records(q, {event(a), event(b), event(c)});
  q.remove_accepted({a});
  ASSERT_EQ(q.appended(), 3u);
  EXPECT_EQ(q.make_durable(), OutboundQueue::Durability::failed);

  fs::remove(path);
  write_file(path, queue_record_line(event(d)) + "\n");
  q.retry_unreadable_file();
  ASSERT_FALSE(q.file_unreadable());
  EXPECT_EQ(ids_of(q), (std::vector<std::string>{d, b, c}));
  EXPECT_EQ(file_lines(path),
            (std::vector<std::string>{queue_record_line(event(d)), queue_record_line(event(b)),
                                      queue_record_line(event(c))}));
  EXPECT_EQ(q.appended(), 3u) << "the count of records appended fell back";
  EXPECT_NE(q.make_durable(), OutboundQueue::Durability::failed);
  EXPECT_EQ(q.durable(), 3u);

  QueueLineBatch again;
  again.add(a, queue_record_line(event(a)));
  EXPECT_EQ(q.push_unsent_lines(again).accepted, std::vector<bool>{false}) << "an accepted id was forgotten";
}

}  // namespace
}  // namespace mirvek::agent
