#include "logs/log_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>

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

}  // namespace
}  // namespace mirvek::logs
