// The file of records set aside as too large: each record once, appended whole and on its own
// line, no more readable than the queue, at most 64 MiB, and a set-aside costs the record's bytes.
#include "queue/queue_too_large.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "queue/queue.h"
#include "support/data_folder.h"
#include "support/queue_records.h"
#include "support/sample_records.h"

namespace mirvek::agent {
namespace {

namespace fs = std::filesystem;
using mirvek::testing::read_file;
using mirvek::testing::write_file;

// The queue line of an event whose raw log line holds `raw_bytes` bytes.
std::string record_line(const std::string& id, std::size_t raw_bytes = 100) {
  parse::EventPayload e = mirvek::testing::sample_deposit(id, "2024-05-03T09:00:00+00:00", 5, "x");
  e.raw = std::string(raw_bytes, 'x');
  return queue_record_line(queue_record_of(e));
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The bytes this process has asked the kernel to read and to write so far (/proc/self/io).
struct IoCounts {
  std::uint64_t read = 0;
  std::uint64_t written = 0;
};
IoCounts io_counts() {
  std::ifstream in("/proc/self/io");
  std::map<std::string, std::uint64_t> fields;
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value) fields[key] = value;
  EXPECT_TRUE(fields.contains("rchar:") && fields.contains("wchar:")) << "no /proc/self/io";
  return {fields["rchar:"], fields["wchar:"]};
}

class QueueTooLargeTest : public mirvek::testing::DataFolderTest {
 protected:
  QueueTooLargeTest() {
    fs::create_directories(data_folder());
    write_file(queue, "");
    ::chmod(queue.c_str(), 0644);
  }
  const fs::path queue = file(kQueueFileName);
  const fs::path aside = file(kQueueTooLargeFileName);
};

// What the file already holds decides: a line by hand without its line feed, or a write cut short,
// is ended before the next record; an id already there is not written again, by this object or by
// one of a later process; and a file changed from outside is read again, so a record no longer in
// it goes in once more.
TEST_F(QueueTooLargeTest, EachRecordOnceOnALineOfItsOwn) {
  const std::string hand = record_line("h1");
  const std::string cut = record_line("c1").substr(0, 40);
  for (const std::string& before : {hand, cut}) {
    SCOPED_TRACE(before);
    write_file(aside, before);  // no line feed at its end
    TooLargeFile kept;
    ASSERT_TRUE(kept.add(queue, "a1", record_line("a1"))) << "first";
    ASSERT_TRUE(kept.add(queue, "a1", record_line("a1")));
    ASSERT_TRUE(kept.add(queue, "h1", record_line("h1")));
    const std::string want = before + "\n" + record_line("a1") + "\n" +
                             (before == hand ? std::string() : record_line("h1") + "\n");
    EXPECT_EQ(read_file(aside), want);

    TooLargeFile after_restart;
    ASSERT_TRUE(after_restart.add(queue, "a1", record_line("a1")));
    EXPECT_EQ(read_file(aside), want);

    write_file(aside, record_line("b1") + "\n");  // handed on and started afresh by hand
    ASSERT_TRUE(kept.add(queue, "a1", record_line("a1")));
    ASSERT_TRUE(kept.add(queue, "b1", record_line("b1")));
    EXPECT_EQ(read_file(aside), record_line("b1") + "\n" + record_line("a1") + "\n");
  }
}

TEST_F(QueueTooLargeTest, NeverMoreReadableThanTheQueueNorThanTheFileWas) {
  struct Case {
    mode_t queue_mode;
    std::optional<mode_t> existing;
    mode_t want;
  };
  for (const Case& c : std::vector<Case>{{0600, std::nullopt, 0600},
                                         {0644, std::nullopt, 0644},
                                         {0640, std::nullopt, 0640},
                                         {0644, 0640, 0640},
                                         {0600, 0644, 0600},
                                         {0644, 0666, 0644}}) {
    SCOPED_TRACE(fmt::format("queue {:o}, existing {:o}", c.queue_mode, c.existing.value_or(0)));
    fs::remove(aside);
    ASSERT_EQ(::chmod(queue.c_str(), c.queue_mode), 0);
    if (c.existing) {
      write_file(aside, "");
      ASSERT_EQ(::chmod(aside.c_str(), *c.existing), 0);
    }
    TooLargeFile kept;
    ASSERT_TRUE(kept.add(queue, "a1", record_line("a1")));
    EXPECT_EQ(mode_of(aside), c.want);
  }
}

// Near the bound, a record that would pass it is refused and the file stays as it was; the bound is
// checked from the file's size, so trying again does not read the file.
TEST_F(QueueTooLargeTest, ARecordThatWouldPassTheBoundIsRefusedWithoutReadingTheFile) {
  const std::string held = record_line("h1", 1000) + "\n";
  write_file(aside, held);
  // The rest of the bound in a hole: room for 99 bytes more.
  ASSERT_EQ(::truncate(aside.c_str(), static_cast<off_t>(kQueueTooLargeCap - 100)), 0);
  {
    const int fd = ::open(aside.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "\n", 1, static_cast<off_t>(kQueueTooLargeCap - 101)), 1);
    ::close(fd);
  }
  TooLargeFile kept;
  const auto refused = kept.add(queue, "a1", record_line("a1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "queue set aside: queue.too-large.jsonl would pass 67108864 bytes");
  EXPECT_EQ(fs::file_size(aside), kQueueTooLargeCap - 100);

  const IoCounts before = io_counts();
  EXPECT_FALSE(kept.add(queue, "a2", record_line("a2")));
  EXPECT_FALSE(kept.add(queue, "a3", record_line("a3")));
  const IoCounts after = io_counts();
  EXPECT_LT(after.read - before.read, 4096u) << "the file is not read again";
  EXPECT_LT(after.written - before.written, 4096u) << "the file is not rewritten";
  EXPECT_EQ(fs::file_size(aside), kQueueTooLargeCap - 100);

  // A record that fits still goes in, on its own line.
  const std::string small = R"({"id":"s1","kind":"event","payload":null})";
  ASSERT_LE(small.size() + 1, 99u);
  ASSERT_TRUE(kept.add(queue, "s1", small));
  EXPECT_EQ(fs::file_size(aside), kQueueTooLargeCap - 100 + small.size() + 1);
}

// With 8 MiB already set aside, each further record costs its own bytes written and next to nothing
// read: the file is read once, for its ids, and never rewritten.
TEST_F(QueueTooLargeTest, SettingARecordAsideCostsItsOwnBytes) {
  std::string held;
  for (int i = 0; i < 8; ++i) held += record_line(fmt::format("h{}", i), std::size_t{1} << 20) + "\n";
  write_file(aside, held);
  TooLargeFile kept;
  ASSERT_TRUE(kept.add(queue, "first", record_line("first")));
  held += record_line("first") + "\n";

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::string id = fmt::format("n{}", i);
    const std::string line = record_line(id, 100 << 10);
    const IoCounts before = io_counts();
    ASSERT_TRUE(kept.add(queue, id, line));
    const IoCounts after = io_counts();
    // The record's line; a few bytes more from the process's own bookkeeping (a sanitizer's, say).
    EXPECT_GE(after.written - before.written, line.size() + 1);
    EXPECT_LT(after.written - before.written, line.size() + 1 + 4096);
    EXPECT_LT(after.read - before.read, 4096u);
    held += line + "\n";
  }
  EXPECT_EQ(read_file(aside), held);
}

// A record the server takes when offered again leaves the file, replaced whole, and only that
// record: the others, a line by hand that holds no record, and the count stay right; the count is
// known from a load at start, before anything is added.
TEST_F(QueueTooLargeTest, ARecordTakenLeavesTheFileAndTheCountFollows) {
  const std::string hand = "not a record";
  write_file(aside,
             record_line("a1") + "\n" + hand + "\n" + record_line("b1") + "\n" + record_line("a1") + "\n");
  TooLargeFile kept;
  EXPECT_EQ(kept.count(), 0u);
  kept.load(queue);
  EXPECT_EQ(kept.count(), 2u) << "read at start";
  const auto held = kept.records(queue);
  ASSERT_TRUE(held) << held.error();
  ASSERT_EQ(held->size(), 2u) << "each id once";
  EXPECT_EQ((*held)[0].id, "a1");
  EXPECT_EQ((*held)[0].line, record_line("a1"));
  EXPECT_EQ((*held)[1].id, "b1");

  ASSERT_TRUE(kept.remove(queue, "a1"));
  EXPECT_EQ(read_file(aside), hand + "\n" + record_line("b1") + "\n") << "every line of a1 went";
  EXPECT_EQ(kept.count(), 1u);
  ASSERT_TRUE(kept.remove(queue, "zz")) << "an id not there changes nothing";
  EXPECT_EQ(read_file(aside), hand + "\n" + record_line("b1") + "\n");
  ASSERT_TRUE(kept.add(queue, "a1", record_line("a1"))) << "set aside again later, it goes in again";
  EXPECT_EQ(kept.count(), 2u);
  ASSERT_TRUE(kept.remove(queue, "b1"));
  ASSERT_TRUE(kept.remove(queue, "a1"));
  EXPECT_EQ(read_file(aside), hand + "\n");
  EXPECT_EQ(kept.count(), 0u);
  EXPECT_FALSE(fs::exists(file("queue.too-large.jsonl.tmp")));

  fs::remove(aside);
  TooLargeFile fresh;
  fresh.load(queue);
  EXPECT_EQ(fresh.count(), 0u);
  const auto none = fresh.records(queue);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Drops, for the calling thread, what lets root open any folder whatever its mode (the effective
// CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH), and gives it back when it ends.
class FolderModesHold {
 public:
  FolderModesHold() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    held_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~FolderModesHold() {
    if (held_) ::syscall(SYS_capset, &header_, saved_);
  }
  bool held() const { return held_; }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool held_ = false;
};

// A file the set-aside creates promises its record only once its folder is on the device: when the
// folder cannot be synced (here it cannot be opened: it may be written and searched, not read), the
// record is not kept, and the file made for it goes again.
TEST_F(QueueTooLargeTest, ANewFileWhoseFolderCannotBeSyncedKeepsNothing) {
  fs::remove(aside);
  TooLargeFile kept;
  const fs::path folder = queue.parent_path();
  Result<void> added;
  {
    const FolderModesHold modes;
    ASSERT_TRUE(modes.held() || ::geteuid() != 0) << "cannot drop the capabilities";
    ASSERT_EQ(::chmod(folder.c_str(), 0300), 0);
    added = kept.add(queue, "a1", record_line("a1"));
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  }
  ASSERT_FALSE(added) << "the record must stay queued";
  EXPECT_EQ(added.error(), "queue set aside: queue.too-large.jsonl: Permission denied (os error 13)");
  EXPECT_FALSE(fs::exists(aside));
  EXPECT_EQ(kept.count(), 0u);
  ASSERT_TRUE(kept.add(queue, "a1", record_line("a1"))) << "with its folder right, it goes in";
  EXPECT_EQ(read_file(aside), record_line("a1") + "\n");
}

}  // namespace
}  // namespace mirvek::agent
