#include "logs/log_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "common/json_read.h"
#include "common/json_write.h"
#include "logs/fixture.h"
#include "support/test_support.h"

namespace mirvek::logs {
namespace {

namespace fs = std::filesystem;
using mirvek::testing::TempDir;
using mirvek::testing::write_file;

// A state file naming `count` files f0.log, f1.log, ... of 10 bytes each at time 1700000000.
std::string state_text(int count) {
  std::string text = "{\"files\": {";
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ", ";
    text += "\"f" + std::to_string(i) + ".log\": {\"mtime\": 1700000000, \"size\": 10}";
  }
  return text + "}}";
}

LogFileMark mark(int i) { return LogFileMark{"f" + std::to_string(i) + ".log", 10, 1'700'000'000}; }

// What a fresh process knows from the state file it finds: the files it names are skipped, its
// first and last entries alike, whatever its size; a link planted in its place is not followed.
TEST(LogsStateLoad, FreshStateSkipsWhatTheFileNamesAndRefusesALink) {
  struct Case {
    const char* what;
    int entries;      // in the state file
    bool as_link;     // the state file is a link to a file holding them
    bool remembered;  // the first and last entries are skipped
  };
  for (const auto& c : std::initializer_list<Case>{
           {"one entry", 1, false, true},
           {"many entries", 40'000, false, true},
           {"a link to a state", 3, true, false},
           {"no entries", 0, false, false},
       }) {
    TempDir data;
    const fs::path file = data / std::string(kStateFileName);
    if (c.as_link) {
      write_file(data / "elsewhere.json", state_text(c.entries));
      fs::create_symlink(data / "elsewhere.json", file);
    } else {
      write_file(file, state_text(c.entries));
    }
    LogsState state;
    state.refresh(data.path());
    const int last = c.entries > 0 ? c.entries - 1 : 0;
    EXPECT_EQ(state.plan(mark(0), true, false, Instant{}).skip, c.remembered) << c.what;
    EXPECT_EQ(state.plan(mark(last), true, false, Instant{}).skip, c.remembered) << c.what;
    // A file of another size is never skipped.
    EXPECT_FALSE(state.plan(LogFileMark{"f0.log", 11, 1'700'000'000}, true, false, Instant{}).skip) << c.what;
  }
}

// A state file rewritten by someone else is read again; one left as it is is not, even when the
// copy in memory says otherwise.
TEST(LogsStateLoad, RereadOnlyWhenTheFileChanged) {
  TempDir data;
  const fs::path file = data / std::string(kStateFileName);
  write_file(file, state_text(1));
  LogsState state;
  state.refresh(data.path());
  EXPECT_TRUE(state.plan(mark(0), true, false, Instant{}).skip);
  write_file(file, state_text(0) + std::string(64, ' '));  // another size: another file
  state.refresh(data.path());
  EXPECT_FALSE(state.plan(mark(0), true, false, Instant{}).skip);
}

// ---- handed and commit ----

// The entries of the state file in `data`, name -> {size, mtime}, as JSON text; the whole document
// for anything but an object with a "files" object.
std::string files_in(const fs::path& data) {
  const auto doc =
      parse_json(mirvek::testing::read_file(data / std::string(kStateFileName)), {.max_depth = 64});
  if (!doc) return "unreadable: " + doc.error();
  if (!doc->is_object() || !doc->contains("files")) return dump_compact(*doc);
  return dump_compact((*doc)["files"]);
}

HandedFile handed_file(int i, bool commit = true) {
  HandedFile file;
  file.mark = mark(i);
  file.commit = commit;
  return file;
}

// A file counts as read only once the queue holds its records durably: a commit writes the files
// whose records are within the durable count it is given, and the others wait for a later one.
TEST(LogsStateCommit, WritesOnlyTheFilesWhoseRecordsAreDurable) {
  struct Case {
    const char* what;
    std::uint64_t durable;
    const char* written;  // the "files" member after the commit, or nullptr for no file
    bool waiting;         // commit_waiting() after it
  };
  for (const auto& c : std::initializer_list<Case>{
           {"none durable", 2, nullptr, true},
           {"the first durable", 3, R"({"f0.log":{"mtime":1700000000,"size":10}})", true},
           {"both durable", 5,
            R"({"f0.log":{"mtime":1700000000,"size":10},"f1.log":{"mtime":1700000000,"size":10}})", false},
       }) {
    SCOPED_TRACE(c.what);
    TempDir data;
    LogsState state;
    state.refresh(data.path());
    state.handed(handed_file(0), 3);
    state.handed(handed_file(1), 5);
    ASSERT_TRUE(state.commit_waiting());
    ASSERT_TRUE(state.commit(data.path(), c.durable));
    if (c.written == nullptr) {
      EXPECT_FALSE(fs::exists(data / std::string(kStateFileName)));
    } else {
      EXPECT_EQ(files_in(data.path()), c.written);
    }
    EXPECT_EQ(state.commit_waiting(), c.waiting);
    EXPECT_FALSE(fs::exists(data / std::string(kStateTempName)));
  }
}

// What the state file already holds is kept as it is beside the new entries, whoever wrote it;
// a top level or "files" member that is not an object gives way to an empty object.
TEST(LogsStateCommit, KeepsWhatTheFileHoldsAndReplacesWhatIsNotAnObject) {
  struct Case {
    const char* what;
    std::string before;
    const char* after;  // the whole document after the commit, compact
  };
  for (
      const auto& c : std::initializer_list<Case>{
          {"other members and entries", R"({"note":"kept","files":{"old.log":{"size":1,"mtime":2,"x":[1]}}})",
           R"({"files":{"f0.log":{"mtime":1700000000,"size":10},"old.log":{"mtime":2,"size":1,"x":[1]}},"note":"kept"})"},
          {"top level an array", "[1, 2]", R"({"files":{"f0.log":{"mtime":1700000000,"size":10}}})"},
          {"files a string", R"({"files":"x","n":1})",
           R"({"files":{"f0.log":{"mtime":1700000000,"size":10}},"n":1})"},
      }) {
    SCOPED_TRACE(c.what);
    TempDir data;
    LogsState state;
    state.refresh(data.path());
    state.handed(handed_file(0), 1);
    // Written by someone else after this state last read the folder: read again before the write.
    write_file(data / std::string(kStateFileName), c.before);
    ASSERT_TRUE(state.commit(data.path(), 1));
    const auto doc =
        parse_json(mirvek::testing::read_file(data / std::string(kStateFileName)), {.max_depth = 64});
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(dump_compact(*doc), c.after);
  }
}

// A write that fails loses nothing: the entries stay in memory, are not read again, and go out
// with the next commit, even when nothing new was handed over meanwhile. The data folder is not
// made by the commit.
TEST(LogsStateCommit, FailedWriteKeepsTheEntriesForTheNextCommit) {
  TempDir root;
  const fs::path data = root / "data";
  LogsState state;
  state.refresh(data);
  state.handed(handed_file(0), 1);
  const Status failed = state.commit(data, 1);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("write: ")) << failed.error();
  EXPECT_FALSE(fs::exists(data));
  EXPECT_TRUE(state.commit_waiting());
  EXPECT_TRUE(state.plan(mark(0), true, false, Instant{}).skip) << "its records are queued already";
  fs::create_directory(data);
  ASSERT_TRUE(state.commit(data, 1));
  EXPECT_EQ(files_in(data), R"({"f0.log":{"mtime":1700000000,"size":10}})");
  EXPECT_FALSE(state.commit_waiting());
  EXPECT_EQ(state.held_entries(), 0u);
}

// A file handed over is not read again at the same size and time while its commit waits, whether
// or not it is to be committed; at another size it is read again. One handed over without
// `commit` (watch off) never reaches the state file.
TEST(LogsStateHanded, SkipsTheFileAtItsSizeAndTimeAndCommitsOnlyWhenAsked) {
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "to commit" : "not to commit");
    TempDir data;
    LogsState state;
    state.refresh(data.path());
    state.handed(handed_file(0, commit), 1);
    EXPECT_EQ(state.plan(mark(0), true, false, Instant{}).skip, commit);
    EXPECT_FALSE(state.plan(mark(0), false, false, Instant{}).skip) << "unchanged files are read when asked";
    EXPECT_FALSE(state.plan(LogFileMark{"f0.log", 11, 1'700'000'000}, true, false, Instant{}).skip);
    EXPECT_EQ(state.commit_waiting(), commit);
    ASSERT_TRUE(state.commit(data.path(), 1));
    EXPECT_EQ(fs::exists(data / std::string(kStateFileName)), commit);
  }
}

// An unfinished last line: the time its file was first seen so stands while the file keeps its
// size and time, however often it is handed over again, so its line counts once that time is far
// enough behind; a new size starts the time again. A held line's number tells a later read where
// to start, and a file handed over without such a line drops what was held of it.
TEST(LogsStateHanded, UnfinishedLineCountsFromWhenItsFileWasFirstSeenSo) {
  LogsState state;
  const Instant first{1'000, 0};
  const Instant settled = add_millis(first, kUnfinishedLineQuietMillis);
  const Instant early = add_millis(settled, -1);
  HandedFile file = handed_file(0, false);
  file.tail_line = 4;
  file.tail_held = true;
  file.seen_at = first;
  state.handed(file, 1);
  file.seen_at = early;  // seen again, unchanged: the first time stands
  state.handed(file, 1);
  FilePlan plan = state.plan(mark(0), true, true, early);
  EXPECT_TRUE(plan.hold_last_line);
  EXPECT_FALSE(plan.last_line_counts);
  EXPECT_EQ(plan.from_line, 4u) << "the lines before the held one are queued";
  plan = state.plan(mark(0), true, true, settled);
  EXPECT_TRUE(plan.last_line_counts);
  EXPECT_EQ(state.plan(mark(0), false, true, settled).from_line, 1u) << "a read of everything starts at 1";

  // Grown: first seen so now.
  HandedFile grown = file;
  grown.mark.size = 12;
  grown.seen_at = early;
  state.handed(grown, 1);
  EXPECT_FALSE(state.plan(grown.mark, true, true, settled).last_line_counts);
  EXPECT_TRUE(
      state.plan(grown.mark, true, true, add_millis(early, kUnfinishedLineQuietMillis)).last_line_counts);
  EXPECT_EQ(state.held_entries(), 1u);

  // Read again with its last line finished: nothing is held of it.
  grown.tail_line = 0;
  grown.tail_held = false;
  state.handed(grown, 1);
  EXPECT_EQ(state.held_entries(), 0u);
  EXPECT_FALSE(state.plan(grown.mark, true, true, early).last_line_counts);
}

// Where a grown file is read from after a start: the checkpoint its entry records, when that is
// whole and sound and the file is not shorter than it; anything else in its place (a hand-edited or
// damaged entry) reads the file whole, and so loses nothing.
TEST(LogsStateLoad, AGrownFileResumesOnlyFromASoundCheckpoint) {
  const std::string sha(64, 'a');
  const LogFileMark grown{"f0.log", 20, 1'700'000'100};
  struct Case {
    const char* what;
    std::string entry;
    std::uint64_t resumes_at;  // the checkpoint's bytes; 0: the file is read whole
  };
  for (const auto& c : std::initializer_list<Case>{
           {"sound",
            R"({"mtime": 1700000000, "size": 10, "lines": 2, "bytes": 10, "sha256": ")" + sha + "\"}", 10},
           {"without size and time (its last line was held)",
            R"({"lines": 2, "bytes": 10, "sha256": ")" + sha + "\"}", 10},
           {"as long as the file", R"({"lines": 2, "bytes": 20, "sha256": ")" + sha + "\"}", 20},
           {"longer than the file", R"({"lines": 2, "bytes": 21, "sha256": ")" + sha + "\"}", 0},
           {"no digest", R"({"lines": 2, "bytes": 10})", 0},
           {"a short digest", R"({"lines": 2, "bytes": 10, "sha256": "abc"})", 0},
           {"a digest that is no text", R"({"lines": 2, "bytes": 10, "sha256": 5})", 0},
           {"negative bytes", R"({"lines": 2, "bytes": -10, "sha256": ")" + sha + "\"}", 0},
           {"no lines", R"({"lines": 0, "bytes": 10, "sha256": ")" + sha + "\"}", 0},
           {"lines as text", R"({"lines": "2", "bytes": 10, "sha256": ")" + sha + "\"}", 0},
           {"only size and time", R"({"mtime": 1700000000, "size": 10})", 0},
       }) {
    SCOPED_TRACE(c.what);
    TempDir data;
    write_file(data / std::string(kStateFileName), "{\"files\": {\"f0.log\": " + c.entry + "}}");
    LogsState state;
    state.refresh(data.path());
    const FilePlan plan = state.plan(grown, true, true, Instant{});
    EXPECT_FALSE(plan.skip);
    ASSERT_EQ(plan.resume.has_value(), c.resumes_at != 0);
    if (c.resumes_at != 0) {
      EXPECT_EQ(*plan.resume, (LogCheckpoint{2, c.resumes_at, sha}));
    }
    // Read without the folder remembered, nothing resumes.
    EXPECT_FALSE(state.plan(grown, false, true, Instant{}).resume.has_value());
  }
}

// A held line counts only once its file has been quiet for the quiet time: on this process's steady
// clock since it first saw the file so, or by the file's own time against the wall clock, which a
// new process (that never saw the file) judges alike. Another file appearing in the folder, however
// new, releases nothing.
TEST(LogsStateHanded, UnfinishedLineWaitsForTheQuietTimeWhateverAppearsBesideIt) {
  const Instant first{1'000, 0};
  const std::int64_t t = mark(0).mtime;
  // The wall clock of a listing that comes `ms` after the file's last change (its whole second).
  auto wall_after = [&](std::int64_t ms) { return add_millis(Instant{t + 1, 0}, ms); };
  struct Case {
    const char* what;
    bool seen_before;  // this process handed the file over with its line held
    Instant at;        // steady clock of the later listing
    Instant wall;      // wall clock of the later listing
    bool counts;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"a newer file appeared ten seconds on", true, add_millis(first, 10'000), wall_after(10'000),
            false},
           {"a minute before the quiet time", true, add_millis(first, kUnfinishedLineQuietMillis - 60'000),
            wall_after(kUnfinishedLineQuietMillis - 60'000), false},
           {"the quiet time on the steady clock", true, add_millis(first, kUnfinishedLineQuietMillis),
            wall_after(0), true},
           {"a new process, the file quiet for two hours", false, first,
            wall_after(2 * kUnfinishedLineQuietMillis), true},
           {"a new process, the file quiet for a second less than that", false, first,
            wall_after(kUnfinishedLineQuietMillis - 1'000), false},
           {"a new process, the file's time ahead of the wall clock", false, first, wall_after(-60'000),
            false},
       }) {
    SCOPED_TRACE(c.what);
    LogsState state;
    if (c.seen_before) {
      HandedFile file = handed_file(0, false);
      file.tail_line = 2;
      file.tail_held = true;
      file.seen_at = first;
      state.handed(file, 1);
    }
    const FilePlan plan = state.plan(mark(0), true, true, c.at, c.wall);
    EXPECT_TRUE(plan.hold_last_line);
    EXPECT_EQ(plan.last_line_counts, c.counts);
  }
}

}  // namespace
}  // namespace mirvek::logs
