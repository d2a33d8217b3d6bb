/*
 * Tests that data_root takes PROGRAMDATA first, then XDG_DATA_HOME only when it is absolute, then
 * HOME with .local/share added, and last the running binary's folder, and that user_data_home
 * skips PROGRAMDATA and gives nothing without HOME.
 */
#include "platform/data_root.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/test_support.h"

namespace mirvek::platform {
namespace {

namespace fs = std::filesystem;
using mirvek::testing::ScopedEnv;

// The target of /proc/self/exe is the test binary, so its parent is the folder expected as the
// last fallback.
fs::path exe_folder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

TEST(DataRoot, FallbackOrder) {
  struct Case {
    std::optional<std::string> programdata, xdg, home;
    fs::path expected;
  };
  // A nullopt field means the variable is unset. A set but empty PROGRAMDATA gives an empty path,
  // while an empty XDG_DATA_HOME or HOME is passed over.
  for (const auto& c : std::initializer_list<Case>{
           {"/pd", "/xdg", "/home/u", "/pd"},
           {"", "/xdg", "/home/u", ""},
           {std::nullopt, "/xdg", "/home/u", "/xdg"},
           {std::nullopt, "", "/home/u", "/home/u/.local/share"},
           {std::nullopt, "relative/xdg", "/home/u", "/home/u/.local/share"},
           {std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share"},
           {std::nullopt, std::nullopt, std::nullopt, exe_folder()},
           {std::nullopt, std::nullopt, "", exe_folder()},
           {std::string("\xff\xfe"), "/xdg", "/home/u", "/xdg"},  // not valid UTF-8: ignored
       }) {
    ScopedEnv pd("PROGRAMDATA", c.programdata);
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    // The message shows each case's three inputs, with unset ones as <unset>.
    EXPECT_EQ(data_root(), c.expected) << c.programdata.value_or("<unset>") << " | "
                                       << c.xdg.value_or("<unset>") << " | " << c.home.value_or("<unset>");
  }
}

TEST(DataRoot, UserDataHomeIgnoresProgramData) {
  ScopedEnv pd("PROGRAMDATA", "/pd");
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(user_data_home(), fs::path("/home/u/.local/share"));
  // Once HOME is unset, the result is nullopt rather than the binary's folder that data_root would
  // give.
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(user_data_home(), std::nullopt);
}

}  // namespace
}  // namespace mirvek::platform
