// How many records a load says a crash took, against the records really missing. The files are
// written by the queue itself; the NUL bytes are put where a crash leaves them: appended data that
// never reached the disk reads back as NULs, from where the disk's copy ended (a line start, or a
// page boundary inside a line) to the end of the file or to a page boundary, over records and their
// line feeds alike.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "applog/applog.h"
#include "queue/queue.h"
#include "support/data_folder.h"
#include "support/test_support.h"

namespace mirvek::agent {
namespace {

namespace fs = std::filesystem;

// Records of one length but the `long_at` one, whose line (with its line feed) is `long_length`.
std::vector<QueueLine> records(int n, int long_at = -1, std::size_t long_length = 0) {
  std::vector<QueueLine> out;
  for (int i = 0; i < n; ++i) {
    const std::string id = fmt::format("r{:04}", i);
    auto line = [&](std::size_t raw) {
      return queue_record_line(
          QueueRecord{id, "event", Json{{"amountCents", 100}, {"raw", std::string(raw, 'x')}}});
    };
    std::string text = line(330);
    if (i == long_at) text = line(330 + long_length - (text.size() + 1));
    out.push_back(QueueLine{id, std::move(text)});
  }
  return out;
}

class QueueLoadCount : public mirvek::testing::DataFolderTest {
 protected:
  // Writes the lines through the queue; the offsets where each line starts, and the file's end.
  std::vector<std::size_t> write(std::vector<QueueLine> lines) {
    std::vector<std::size_t> starts{0};
    for (const auto& l : lines) starts.push_back(starts.back() + l.line.size() + 1);
    fs::remove(path);
    OutboundQueue q = OutboundQueue::load(path);
    EXPECT_TRUE(q.push_lines(std::move(lines)).written);
    EXPECT_EQ(fs::file_size(path), starts.back());
    return starts;
  }

  fs::path path = file("queue.jsonl");
};

// The number in the INFO line of a load, 0 when there is none.
std::size_t dropped_count(const applog::LogCapture& capture) {
  for (const auto& l : capture.lines()) {
    const auto at = l.find("queue load: dropped ");
    if (at != std::string::npos) return std::stoul(l.substr(at + 20));
  }
  return 0;
}

TEST_F(QueueLoadCount, RecordsCountedAsDroppedAreTheRecordsANulRunReallyTook) {
  const std::size_t length = records(1)[0].line.size() + 1;  // of every line but a long one
  struct Case {
    std::string name;
    std::vector<QueueLine> lines;
    // The NUL bytes run from the start of line `from` plus `from_plus`, to the start of line `to`
    // plus `to_plus` (to == lines: the end of the file).
    std::size_t from, from_plus, to, to_plus;
    std::size_t missing;
  };
  const std::vector<Case> cases{
      // A page boundary inside a record on either side: every record the run touches.
      {"a 4 KiB page over records and their line feeds", records(40), 10, 7, 21, 7, 12},
      {"two pages over records and their line feeds", records(40), 10, 7, 32, 0, 22},
      // The disk's copy ended after the last whole record; what was appended after it is NULs.
      {"a 4 KiB block ending the file after the last whole record", records(40), 29, 0, 40, 0, 11},
      {"a block between whole records", records(40), 10, 0, 21, 0, 11},
      {"a block from a line start to a page boundary inside a record", records(40), 10, 0, 20, 100, 11},
      {"a block from inside a record to a line start", records(40), 10, 100, 20, 0, 10},
      // A record a good deal longer than the others (the length at which the count by the mean length goes
      // from one to two, less a byte): the
      // bytes of the run are one record's, and it is counted as one.
      {"a long record at the end of the file", records(40, 39, length * 2 - length / 2 - 1), 39, 0, 40, 0, 1},
      {"a long record between whole records", records(40, 20, length * 2 - length / 2 - 1), 20, 0, 21, 0, 1},
      {"a long record among others at the end", records(40, 37, length * 2 - length / 2 - 1), 37, 0, 40, 0,
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto starts = write(c.lines);
    std::string text = mirvek::testing::read_file(path);
    std::fill(text.begin() + static_cast<std::ptrdiff_t>(starts[c.from] + c.from_plus),
              text.begin() + static_cast<std::ptrdiff_t>(starts[c.to] + c.to_plus), '\0');
    mirvek::testing::write_file(path, text);
    // The records really missing: those whose bytes (or line feed) the run reached.
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      if (starts[i + 1] <= starts[c.from] + c.from_plus || starts[i] >= starts[c.to] + c.to_plus)
        kept.push_back(c.lines[i].id);
    }
    ASSERT_EQ(c.lines.size() - kept.size(), c.missing);
    applog::LogCapture capture;
    const OutboundQueue q = OutboundQueue::load(path);
    std::vector<std::string> loaded;
    for (const auto& l : q.peek_lines(q.length())) loaded.push_back(l.id);
    EXPECT_EQ(loaded, kept);
    EXPECT_EQ(dropped_count(capture), c.missing);
  }
}

}  // namespace
}  // namespace mirvek::agent
