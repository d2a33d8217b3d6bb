/*
 * Exercises OutboundQueue, which keeps pending records as one compact JSON line each in a file, in
 * push order. Records are pushed singly, as a list or as a line batch, and a push whose id is
 * already pending or repeated is refused. Reads peek from the head without removing anything.
 * Removal blanks lines in place until half of the file is dead, and then rewrites it through a
 * temporary file. A load drops unreadable, torn and repeated lines and copies the original aside
 * under a free name before its single rewrite. While the folder or file cannot be written or read,
 * records are held in memory and reach the file on a later write. The helpers list ids through
 * peek_records, split the file strictly at line feeds, and pick out ERROR log lines.
 */
#include "agent/queue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "applog/applog.h"
#include "support/queue_records.h"
#include "support/test_support.h"

namespace mirvek::agent {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Differing cents give different lines under one id, so tests can tell which copy of an id was
// kept.
QueueRecord event(std::string id, std::int64_t cents = 100) {
  return QueueRecord{std::move(id), "event", Json{{"amountCents", cents}, {"kind", "DEPOSIT"}}};
}

// Peeking length() records lists the whole queue in order without removing anything.
std::vector<std::string> ids_of(const OutboundQueue& q) {
  std::vector<std::string> out;
  for (const auto& r : peek_records(q, q.length())) out.push_back(r.id);
  return out;
}

// A tail without a final line feed fails the test and is left out of the result. A "\r" stays
// inside its line, so a comparison also checks line endings.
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
    // The spaces around ERROR match the level field of a log line, not the word inside a message.
    if (l.find(" ERROR ") != std::string::npos) out.push_back(l);
  }
  return out;
}

class QueueTest : public ::testing::Test, protected mirvek::testing::DataRoot {
 protected:
  // The data folder does not exist until the first write creates it.
  fs::path path = dir / "data" / "queue.jsonl";
};

// Top-level keys come out as id, kind, payload, and payload keys come out sorted. totalCents is
// given first but written last.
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
  // Amounts of 10 plus the position make each line unique. The kept "b" carries 12, from its first
  // position, which shows that the first copy in a batch wins. The pending "p" in the file keeps
  // its amount of 100.
  for (std::size_t i = 0; i < ids.size(); ++i)
    batch.add(ids[i], queue_record_line(event(ids[i], 10 + static_cast<std::int64_t>(i))));
  const auto outcome = q.push_lines(batch, true);
  // accepted holds one flag per line, in batch order.
  EXPECT_EQ(outcome.accepted, (std::vector<bool>{false, true, true, false, true, false, true, false}));
  EXPECT_TRUE(outcome.written);
  // The batch is emptied even though some of its lines were refused.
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

// Accepted forms are an object with keys in any order, with surrounding spaces and extra keys, and
// a three-element array. A null payload counts as a payload. Refused forms are a missing payload,
// a wrong type for id or kind, a repeated key, trailing text, an array of the wrong length, a bare
// string, invalid bytes in the id, and text that is not JSON.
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
  // 100000 nested arrays test that the reader gives up on this line with nullopt.
  std::string deep =
      R"({"id":"d","kind":"event","payload":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(parse_queue_line(deep), std::nullopt);
}

// A load alone creates nothing. The first push creates the folder and the file.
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
  // The file mixes kept lines with empty lines, a line of spaces, text that is not JSON, an id cut
  // inside a multi-byte character, a second "a" with 99 cents, a line ending in "\r\n", and a last
  // line without its line feed. Only the four first copies of a, b, c and d survive.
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
  // The copy set aside holds the file's bytes before the rewrite, exactly as they were.
  EXPECT_EQ(read_file(path.parent_path() / "queue.broken.jsonl"), original);
  EXPECT_EQ(error_lines(capture).size(), 1u);
  EXPECT_FALSE(fs::exists(path.parent_path() / "queue.jsonl.tmp"));

  // A second load of the repaired file is clean: no copy, no log line.
  fs::remove(path.parent_path() / "queue.broken.jsonl");
  OutboundQueue again = OutboundQueue::load(path);
  EXPECT_EQ(ids_of(again), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_FALSE(fs::exists(path.parent_path() / "queue.broken.jsonl"));
  EXPECT_EQ(error_lines(capture).size(), 1u);
}

TEST_F(QueueTest, TornLastLineLosesOnlyThatLineAndLaterAppendsStayWhole) {
  const std::string a = queue_record_line(event("a"));
  const std::string b = queue_record_line(event("b"));
  fs::create_directories(path.parent_path());
  // The file ends halfway through b, with no line feed.
  write_file(path, a + "\n" + b.substr(0, b.size() / 2));

  OutboundQueue q = OutboundQueue::load(path);
  EXPECT_EQ(ids_of(q), std::vector<std::string>{"a"});
  EXPECT_TRUE(push_record(q, event("c")));
  // The torn half of b is gone from the file and is not left in front of c.
  EXPECT_EQ(file_lines(path), (std::vector<std::string>{a, queue_record_line(event("c"))}));
}

TEST_F(QueueTest, AppendAfterAFileWithoutFinalLineFeedStartsANewLine) {
  // A file that was cut after a complete record but before its line feed, and could not be
  // repaired at load (the folder was not writable then), must not glue the next record to it.
  const std::string a = queue_record_line(event("a"));
  fs::create_directories(path.parent_path());
  OutboundQueue q = OutboundQueue::load(path);
  // The queue loaded an empty state, so it has no record of this unterminated line when it
  // appends.
  write_file(path, a);  // appears after load, as if written by an earlier crash
  EXPECT_TRUE(push_record(q, event("b")));
  EXPECT_EQ(file_lines(path), (std::vector<std::string>{a, queue_record_line(event("b"))}));
}

// A refused push leaves the file byte for byte unchanged. Once the id is removed, the same id with
// other content is accepted.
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
  // The id holds a byte that is not UTF-8. The id that peek returns must still match in
  // remove_ids.
  ASSERT_TRUE(push_record(q, event("bad\xff")));
  const auto batch = peek_records(q, 1);
  ASSERT_EQ(batch.size(), 1u);
  q.remove_ids({batch[0].id});
  EXPECT_EQ(q.length(), 0u) << "a record that can never be removed would block the head of the queue";
}

// "old" is refused as pending, and the second "x" as a repeat within the list. The first "x" keeps
// its place.
TEST_F(QueueTest, PushManyAcceptsNewIdsInOrderAndRefusesRepeatsWithinTheList) {
  OutboundQueue q = OutboundQueue::load(path);
  ASSERT_TRUE(push_record(q, event("old")));
  const auto out = push_records(q, {event("x"), event("old"), event("y"), event("x")});
  EXPECT_EQ(out.accepted, (std::vector<bool>{true, false, true, false}));
  EXPECT_TRUE(out.written);
  EXPECT_EQ(ids_of(q), (std::vector<std::string>{"old", "x", "y"}));
  EXPECT_EQ(ids_of(OutboundQueue::load(path)), (std::vector<std::string>{"old", "x", "y"}));
}

// A limit of 0 gives nothing, and a limit above the length gives every record. Peeking never
// shortens the queue.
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

// Removing 2 of 4 lines makes half of the file dead, so the file is rewritten with only "2" and
// "4". The unknown id is ignored. After all three later records are removed, the file stays in
// place, empty.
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
  // The inode shows whether the file was replaced, which equal contents alone would not.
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
  // Both records are accepted into memory even though written is false. published_length counts
  // them as well.
  EXPECT_EQ(out.accepted, (std::vector<bool>{true, true}));
  EXPECT_FALSE(out.written);
  EXPECT_EQ(q.length(), 2u);
  EXPECT_EQ(q.published_length(), 2u);
  const auto errors = error_lines(capture);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("ERROR queue persist: queue dir: "), std::string::npos) << errors[0];

  fs::remove(blocked);
  // The next successful write carries the held "a" and "b" along with "c".
  const auto later = push_records(q, {event("c")});
  EXPECT_TRUE(later.written);
  EXPECT_EQ(ids_of(OutboundQueue::load(blocked / "queue.jsonl")), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(QueueTest, FailedRemovalRewriteKeepsRemovalInMemoryAndCatchesUpLater) {
  OutboundQueue q = OutboundQueue::load(path);
  // Removing 1 of 2 makes half of the file dead, so a rewrite is needed. It is the rewrite that
  // the folder at the temporary name makes fail.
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
  // Once the temporary name is free, the next push brings the file in line with memory, so "1" no
  // longer reads back.
  EXPECT_EQ(ids_of(OutboundQueue::load(path)), (std::vector<std::string>{"2", "3"}));
}

// Gives 0 when stat fails. Callers compare results to tell an in-place change from a replaced
// file.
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
  // A line of spaces, an empty line or a line of only spaces and tabs loads without a rewrite. A
  // torn last line is rewritten away. A complete last line without its line feed is kept, but the
  // file is still rewritten.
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
    // A rewrite goes through a new file, so a changed inode marks it.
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
  // Ten records, each with its index as both id and cents.
  push_records(q, records);
  const ino_t inode = inode_of(path);
  const std::string before = read_file(path);

  // Not at the head: the 3rd and the 7th, then the head.
  q.remove_ids({"2", "6"});
  q.remove_ids({"0"});
  const std::string after = read_file(path);
  // 3 dead lines of 10 stay below half. Each is overwritten with as many spaces as it had bytes,
  // so the size and inode are unchanged.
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
  // After the rewrite, 1 dead line of 6 is below half. This removal must find "5" on its new line.
  q.remove_ids({"5"});
  EXPECT_EQ(peek_records(q, 10),
            (std::vector<QueueRecord>{records[1], records[3], records[7], records[8], event("x", 42)}));
  EXPECT_EQ(peek_records(OutboundQueue::load(path), 10), peek_records(q, 10));
  EXPECT_FALSE(fs::exists(path.parent_path() / "queue.jsonl.tmp"));
}

TEST_F(QueueTest, UnreadableLinesAreCopiedAsideUnderAFreeNameNeverMoreReadableThanTheFile) {
  fs::create_directories(path.parent_path());
  const fs::path folder = path.parent_path();
  // An earlier copy takes the plain name, so the numbered names are used in turn, starting at 1.
  write_file(folder / "queue.broken.jsonl", "an earlier copy\n");
  const std::string good = queue_record_line(event("a"));
  struct Case {
    mode_t file_mode;
    std::string copy_name;
    mode_t copy_mode;
  };
  // The copy keeps the file's mode, except that 0664 becomes 0644: group write is dropped, and no
  // bit is added beyond the file's.
  for (const auto& c : std::vector<Case>{{0600, "queue.broken.1.jsonl", 0600},
                                         {0664, "queue.broken.2.jsonl", 0644},
                                         {0640, "queue.broken.3.jsonl", 0640}}) {
    SCOPED_TRACE(c.copy_name);
    const std::string original = good + "\nnot a record\n";
    write_file(path, original);
    ASSERT_EQ(::chmod(path.c_str(), c.file_mode), 0);
    applog::LogCapture capture;
    OutboundQueue q = OutboundQueue::load(path);
    EXPECT_EQ(ids_of(q), std::vector<std::string>{"a"});
    EXPECT_EQ(read_file(folder / c.copy_name), original);
    struct stat st {};
    ASSERT_EQ(::stat((folder / c.copy_name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.copy_mode);
    const auto errors = error_lines(capture);
    ASSERT_EQ(errors.size(), 1u);
    // The log line names the copy, so it can be found.
    EXPECT_NE(errors[0].find(c.copy_name), std::string::npos) << errors[0];
  }
  EXPECT_EQ(read_file(folder / "queue.broken.jsonl"), "an earlier copy\n")
      << "an earlier copy is never replaced";
  EXPECT_FALSE(fs::exists(folder / "queue.broken.tmp"));
}

// FIFOs planted at the names the queue writes its temporary copies under: the load that must copy
// the file aside and rewrite it, and the removal that must rewrite it, fail instead of waiting for
// a reader, and no record is lost.
TEST_F(QueueTest, FifosAtTheTemporaryNamesFailTheRewriteWithoutHoldingTheQueue) {
  const fs::path folder = path.parent_path();
  fs::create_directories(folder);
  const std::vector<fs::path> fifos = {folder / "queue.jsonl.tmp", folder / "queue.broken.tmp"};
  for (const auto& f : fifos) ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0);
  // The unreadable second line forces a copy aside and a rewrite at load. Removing "a" from two
  // lines makes half dead and forces a second rewrite. Both writes meet a FIFO.
  write_file(path, queue_record_line(event("a")) + "\nnot a record\n");
  applog::LogCapture capture;
  std::vector<std::string> ids;
  // The work runs inside finishes_without_fifo_peer with the FIFO paths, and the assertion
  // requires that helper to report success.
  ASSERT_TRUE(mirvek::testing::finishes_without_fifo_peer(
      [&] {
        OutboundQueue q = OutboundQueue::load(path);
        push_record(q, event("b"));
        q.remove_ids({"a"});
        ids = ids_of(q);
      },
      fifos));
  // The failed rewrites do not stop the push of "b", nor the in-memory removal of "a".
  EXPECT_EQ(ids, std::vector<std::string>{"b"});
  EXPECT_FALSE(error_lines(capture).empty());
  // The FIFOs are still in place, so neither failed write replaced them.
  for (const auto& f : fifos) EXPECT_TRUE(fs::is_fifo(f)) << f;

  for (const auto& f : fifos) fs::remove(f);
  const auto again = ids_of(OutboundQueue::load(path));
  EXPECT_NE(std::find(again.begin(), again.end(), "b"), again.end())
      << "the record appended meanwhile is in the file";
}

// A queue file that cannot be read: its place is taken by a folder (reading it fails with EISDIR,
// which works for root too, unlike taking away read permission).
TEST_F(QueueTest, UnreadableFileIsNeverTouchedAndItsRecordsComeFirstOnceItReads) {
  // A folder at the file's path, with an entry inside, makes reading the file fail.
  fs::create_directories(path);
  write_file(path / "inside", "x");
  applog::LogCapture capture;
  OutboundQueue q = OutboundQueue::load(path);
  EXPECT_TRUE(q.file_unreadable());
  ASSERT_EQ(error_lines(capture).size(), 1u);
  EXPECT_NE(error_lines(capture)[0].find("queue load: "), std::string::npos);

  // While the file is unreadable, pushes are held in memory, and none is written.
  const auto out = push_records(q, {event("m1"), event("shared", 1), event("m2")});
  EXPECT_EQ(out.accepted, (std::vector<bool>{true, true, true}));
  EXPECT_FALSE(out.written);
  // A record removed while held is gone from memory, leaving three.
  push_record(q, event("gone"));
  q.remove_ids({"gone"});
  EXPECT_EQ(q.length(), 3u);
  EXPECT_EQ(q.published_length(), 3u);
  EXPECT_EQ(ids_of(q), (std::vector<std::string>{"m1", "shared", "m2"}));
  // A retry that fails again logs nothing new, and it writes nothing in or beside the folder.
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
  // "shared" in the file carries 2 cents, and the held copy carries 1.
  write_file(path, queue_record_line(event("f1")) + "\n" + queue_record_line(event("shared", 2)) + "\n");
  q.retry_unreadable_file();
  EXPECT_FALSE(q.file_unreadable());
  // The file's records come first, then the held records whose ids the file lacks. The reload
  // shows that the merged list was written.
  EXPECT_EQ(ids_of(q), (std::vector<std::string>{"f1", "shared", "m1", "m2"}));
  EXPECT_EQ(peek_records(q, 2).back(), event("shared", 2));
  EXPECT_EQ(ids_of(OutboundQueue::load(path)), (std::vector<std::string>{"f1", "shared", "m1", "m2"}));
  EXPECT_EQ(error_lines(capture).size(), 1u);
}

}  // namespace
}  // namespace mirvek::agent
