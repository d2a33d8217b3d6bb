/*
 * Tests the agent's log writer. format_log_line builds one timestamped, escaped line from a clock,
 * a zone, a level and a message. write_log_line prints that line to standard output and, while
 * bind_log holds an Env, also appends it to agent.log in the bound folder. The format tests use a
 * ManualClock in named zones. LogFileTest binds a Rome zone and a fixed instant in its
 * constructor, and its tests then rebind, unbind, plant links, FIFOs, blocking folders and files,
 * or run threads to check where each line lands and that it stays whole.
 */
#include "applog/applog.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "common/local_zone.h"
#include "common/time.h"
#include "support/data_folder.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/test_support.h"

namespace mirvek::applog {
namespace {

namespace fs = std::filesystem;
using mirvek::testing::read_file;
using mirvek::testing::ScopedEnv;

// Reads the fields as UTC, so each case states the local time through its offset: 06:04:09 UTC on
// 5 March is 07:04:09 in Rome at +1. The seventh LocalDateTime field is left at 0.
Instant utc(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
  return utc_instant(LocalDateTime{y, mo, d, h, mi, s, 0});
}

TEST(LogLineFormat, LocalTimeLevelAndMessage) {
  struct Case {
    std::string zone;
    Instant at;
    std::string level;
    std::string message;
    std::string line;
  };
  // Traced offsets: Rome at +2 in July turns 22:00 on 1 July into 00:00 on 2 July, and New York at
  // -5 turns 04:00 on 1 January 2026 into 23:00 on 31 December 2025. At the end of summer time,
  // 00:30 and 01:30 UTC both print 02:30, since the line carries no offset. An empty message still
  // keeps the space after the level.
  for (const auto& c : std::initializer_list<Case>{
           {"Europe/Rome", utc(2026, 3, 5, 6, 4, 9), "INFO", "avvio", "[2026-03-05 07:04:09] INFO avvio\n"},
           {"Europe/Rome", utc(2026, 7, 1, 22, 0, 0), "ERROR", "x", "[2026-07-02 00:00:00] ERROR x\n"},
           {"UTC", utc(2026, 12, 31, 23, 59, 59), "INFO", "", "[2026-12-31 23:59:59] INFO \n"},
           // A line break inside a message is written visibly: one call is one line.
           {"UTC", utc(2026, 1, 2, 3, 4, 5), "ERROR", "riga uno\nriga due",
            "[2026-01-02 03:04:05] ERROR riga uno\\nriga due\n"},
           {"America/New_York", utc(2026, 1, 1, 4, 0, 0), "INFO", "caff\xC3\xA8",
            "[2025-12-31 23:00:00] INFO caff\xC3\xA8\n"},
           // Around the end of summer time the local hour repeats.
           {"Europe/Rome", utc(2026, 10, 25, 0, 30, 0), "INFO", "a", "[2026-10-25 02:30:00] INFO a\n"},
           {"Europe/Rome", utc(2026, 10, 25, 1, 30, 0), "INFO", "b", "[2026-10-25 02:30:00] INFO b\n"},
       }) {
    // A zone name that is not known gives nullptr, and the ASSERT ends the test before the
    // dereference below.
    auto zone = LocalZone::named(c.zone);
    ASSERT_NE(zone, nullptr) << c.zone;
    ManualClock clock(c.at);
    // format_log_line takes the clock and zone as arguments, so it needs no bind_log, and every
    // line ends with exactly one newline.
    EXPECT_EQ(format_log_line(clock, *zone, c.level, c.message), c.line);
  }
}

TEST(LogLineFormat, EveryControlCharacterButTabIsEscapedSoNoCallerCanForgeALine) {
  struct Case {
    std::string message;
    std::string written;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"a\r\nb", "a\\r\\nb"},
           {"x\n[2026-03-05 07:04:09] INFO falso", "x\\n[2026-03-05 07:04:09] INFO falso"},
           {std::string("nul\0end", 7), "nul\\0end"},
           {"\x1b[31mrosso\x1b[0m", "\\u{1b}[31mrosso\\u{1b}[0m"},
           {"del\x7f bell\x07 vt\x0b ff\x0c", "del\\u{7f} bell\\u{7} vt\\u{b} ff\\u{c}"},
           {"nel\xC2\x85 c1\xC2\x9b", "nel\\u{85} c1\\u{9b}"},
           {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "ls\\u{2028}ps\\u{2029}"},
           // Kept as they are: tab, text that merely shares a lead byte, and bytes that are not UTF-8.
           {"tab\tok", "tab\tok"},
           {"\xC2\xA0nbsp \xE2\x80\xA6 \xE2\x80\xA7 caff\xC3\xA8",
            "\xC2\xA0nbsp \xE2\x80\xA6 \xE2\x80\xA7 caff\xC3\xA8"},
           {"bad \xC2 \xE2\x80 \xFF", "bad \xC2 \xE2\x80 \xFF"},
           {"C:\\percorso\\n", "C:\\percorso\\n"},
       }) {
    auto zone = LocalZone::named("UTC");
    ASSERT_NE(zone, nullptr);
    ManualClock clock(utc(2026, 1, 2, 3, 4, 5));
    EXPECT_EQ(format_log_line(clock, *zone, "INFO", c.message),
              "[2026-01-02 03:04:05] INFO " + c.written + "\n")
        << c.message;
  }
}

// A fresh data folder whose log writer reads a fixed clock in Rome.
class LogFileTest : public mirvek::testing::DataFolderTest {
 protected:
  // The Env gets clock_ in both clock slots, the Rome zone, the folder, and a callable on
  // milliseconds that does nothing. Tests advance clock_ and see the new time in the next line, so
  // the binding reads this clock_ rather than a copied instant.
  LogFileTest() : zone_(LocalZone::named("Europe/Rome")), clock_(utc(2026, 3, 5, 6, 4, 9)) {
    bind_log(std::make_shared<const Env>(
        Env{clock_, clock_, *zone_, data_folder(), [](std::chrono::milliseconds) {}}));
  }
  fs::path log_file() const { return file("agent.log"); }

  std::shared_ptr<const LocalZone> zone_;
  ManualClock clock_;
};

TEST_F(LogFileTest, WritesTheSameLineToStandardOutputAndTheFile) {
  // The folder does not exist yet; the first write_log_line creates it.
  EXPECT_FALSE(fs::exists(log_file().parent_path()));
  ::testing::internal::CaptureStdout();
  write_log_line("INFO", "avvio");
  // 07:04:09 plus 1.5 s is 07:04:10.5, and the second line shows 07:04:10, so the fraction is
  // dropped.
  clock_.advance_millis(1500);
  write_log_line("ERROR", "");
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string expected = "[2026-03-05 07:04:09] INFO avvio\n[2026-03-05 07:04:10] ERROR \n";
  EXPECT_EQ(out, expected);
  EXPECT_EQ(read_file(log_file()), expected);
  EXPECT_EQ(log_path(), log_file());
}

TEST_F(LogFileTest, TheFolderIsTheBoundOneWhateverTheProcessSaysAndIsNotMadeAgain) {
  write_log_line("INFO", "one");
  // Pointing PROGRAMDATA elsewhere after the first line must not move the log. The second line
  // lands in the same file, and no elsewhere folder appears.
  ScopedEnv moved("PROGRAMDATA", (dir / "elsewhere").string());
  write_log_line("INFO", "two");
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  EXPECT_EQ(read_file(log_file()), "[2026-03-05 07:04:09] INFO one\n[2026-03-05 07:04:09] INFO two\n");

  // With the whole data root removed, the folder made by the first write is not made again for
  // this line.
  fs::remove_all(data_root());
  write_log_line("INFO", "three");  // lost for the file, and the call still returns
  EXPECT_FALSE(fs::exists(data_root()));
}

// A bind moves the file, the clock and the zone at once; unbound, lines reach standard output only.
TEST_F(LogFileTest, EachLineGoesWhereTheBoundSurroundingsSay) {
  write_log_line("INFO", "uno");
  const fs::path other = dir / "altrove";
  const auto tokyo = LocalZone::named("Asia/Tokyo");
  ASSERT_NE(tokyo, nullptr);
  ManualClock later(utc(2026, 12, 31, 15, 30, 0));
  // Tokyo is at +9, so 15:30 UTC on 31 December 2026 becomes 00:30 on 1 January 2027 in the second
  // file.
  bind_log(std::make_shared<const Env>(Env{later, later, *tokyo, other, [](std::chrono::milliseconds) {}}));
  EXPECT_EQ(log_path(), other / "agent.log");
  write_log_line("INFO", "due");
  // Unbinding empties log_path, and the next line goes to standard output only. Its time comes
  // from no ManualClock, so only its tail is checked.
  bind_log(nullptr);
  EXPECT_EQ(log_path(), fs::path());
  ::testing::internal::CaptureStdout();
  write_log_line("INFO", "tre");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(out.ends_with("] INFO tre\n")) << out;

  // Each file holds only the line written while it was bound; the unbound line is in neither file.
  EXPECT_EQ(read_file(log_file()), "[2026-03-05 07:04:09] INFO uno\n");
  EXPECT_EQ(read_file(other / "agent.log"), "[2027-01-01 00:30:00] INFO due\n");
}

TEST_F(LogFileTest, AnUnwritableLogStillReachesStandardOutput) {
  fs::create_directories(log_file());  // a folder where the file should be: every open fails
  ::testing::internal::CaptureStdout();
  write_log_line("ERROR", "queue persist: disk full");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[2026-03-05 07:04:09] ERROR queue persist: disk full\n");
  // The failed open leaves the blocking folder where it was.
  EXPECT_TRUE(fs::is_directory(log_file()));
}

TEST_F(LogFileTest, ControlCharactersReachTheFileEscapedOnOneLine) {
  ::testing::internal::CaptureStdout();
  // An OSC title sequence (ESC ] ... BEL), a U+2028 and a CRLF all come out escaped, the same on
  // standard output and in the file.
  write_log_line("ERROR",
                 "Connector: \x1b]0;titolo\x07 riga\xE2\x80\xA8"
                 "due\r\nfine");
  const std::string expected =
      "[2026-03-05 07:04:09] ERROR Connector: \\u{1b}]0;titolo\\u{7} riga\\u{2028}due\\r\\nfine\n";
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected);
  EXPECT_EQ(read_file(log_file()), expected);
}

// agent.log is appended to only when it is a regular file: a planted link is not followed, and a
// FIFO, with or without a reader, neither holds the call nor receives the line.
TEST_F(LogFileTest, OnlyARegularLogFileIsAppendedTo) {
  write_log_line("INFO", "prima");  // fixes the path and makes the folder
  const fs::path target = dir / "secret.txt";
  mirvek::testing::write_file(target, "segreto\n");
  // agent.log is replaced by a link to another file. The write must leave the target unchanged and
  // the link in place.
  fs::remove(log_file());
  fs::create_symlink(target, log_file());
  write_log_line("INFO", "attraverso il link");
  EXPECT_EQ(read_file(target), "segreto\n");
  EXPECT_TRUE(fs::is_symlink(log_file()));

  fs::remove(log_file());
  ASSERT_EQ(::mkfifo(log_file().c_str(), 0644), 0);
  write_log_line("INFO", "fifo senza lettore");  // returns at once: no reader, no open
  // A non-blocking reader keeps the FIFO open for the next write, which still must put nothing
  // into it.
  const int reader = ::open(log_file().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  write_log_line("INFO", "fifo con lettore");
  char buf[256];
  // read gives 0 or -1 here, and either one means no bytes arrived.
  EXPECT_LE(::read(reader, buf, sizeof buf), 0);  // nothing was written into the pipe
  ::close(reader);
}

TEST_F(LogFileTest, UncreatableFolderIsIgnored) {
  // A plain file where the data root should be makes the folder uncreatable, yet the line still
  // reaches standard output.
  mirvek::testing::write_file(data_root(), "a file, not a folder");
  ::testing::internal::CaptureStdout();
  write_log_line("INFO", "solo stdout");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[2026-03-05 07:04:09] INFO solo stdout\n");
}

TEST_F(LogFileTest, ConcurrentWritersProduceIntactLines) {
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  const std::string padding(200, 'x');  // long lines make torn writes visible
  ::testing::internal::CaptureStdout();
  {
    // The jthreads join when this block ends, so every line is written before the file is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) write_log_line("INFO", fmt::format("t{} n{} {}", t, i, padding));
      });
    }
  }
  (void)::testing::internal::GetCapturedStdout();
  std::istringstream in(read_file(log_file()));
  // The whole line must match, so any interleaving of two writes breaks the prefix or the run of
  // 200 x's. Thread ids 0 to 7 fit the single \d.
  const std::regex shape(R"(\[2026-03-05 07:04:09\] INFO t(\d) n(\d+) x{200})");
  // next[t] starts at 0, the first number each thread writes.
  std::map<int, int> next;
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 80);
    const int t = std::stoi(m[1]);
    const int n = std::stoi(m[2]);
    EXPECT_EQ(n, next[t]) << "thread " << t;  // each thread's lines stay in its own order
    next[t] = n + 1;
    ++count;
  }
  // 8 threads of 300 lines give 2400, so no line was lost or duplicated.
  EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(LogFileTest, CapturesSeeEveryLineWhileAlive) {
  LogCapture outer;
  write_log_line("INFO", "a");
  {
    LogCapture inner;
    write_log_line("ERROR", "b");
    // A capture stores lines without their newline and sees only the lines written while it
    // exists.
    EXPECT_EQ(inner.lines(), std::vector<std::string>{"[2026-03-05 07:04:09] ERROR b"});
  }
  write_log_line("INFO", "c");
  // The outer capture got a, b and c, including the line the inner capture also took.
  EXPECT_EQ(outer.lines().size(), 3u);
}

}  // namespace
}  // namespace mirvek::applog
