// The start-at-login entry and the folder opener, against real files and a real child process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/autostart.h"
#include "platform/open_folder.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using mirvek::platform::Autostart;
using mirvek::platform::AutostartPlaces;
using mirvek::testing::read_file;
using mirvek::testing::ScopedEnv;
using mirvek::testing::TempDir;
using mirvek::testing::write_file;

namespace {

// Takes the first Exec= line that follows a line feed and returns its value up to the next line
// feed; it returns empty when there is none. The 6 is the length of "\nExec=". For example,
// "...\nExec=\"/a\"\n" gives "\"/a\"". When Exec is the last line with no line feed, the length
// wraps, and substr clamps it to the rest of the text.
std::string exec_value_of(const std::string& entry) {
  const auto pos = entry.find("\nExec=");
  if (pos == std::string::npos) return {};
  const auto end = entry.find('\n', pos + 1);
  return entry.substr(pos + 6, end - pos - 6);
}

}  // namespace

// Each path is quoted for an Exec value and then split back, and it must return as one argument
// equal to the input. In the file text, % is doubled. Each of ", $ and ` is preceded by two
// backslashes, and a backslash becomes four. A real newline or tab becomes the two-character
// escape \n or \t. Other shell characters pass unchanged inside the quotes.
TEST(DesktopExecQuote, ReservedCharactersSurviveTheRoundTrip) {
  struct Case {
    std::string path;
    std::string exec;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"/usr/bin/mirvek", R"("/usr/bin/mirvek")"},
           {"/opt/My App/mirvek", R"("/opt/My App/mirvek")"},
           {"/opt/100%/mirvek", R"("/opt/100%%/mirvek")"},
           {"/opt/a\"b/mirvek", R"("/opt/a\\"b/mirvek")"},
           {"/opt/$HOME`id`/m", R"("/opt/\\$HOME\\`id\\`/m")"},
           {"/opt/back\\slash", R"("/opt/back\\\\slash")"},
           {"/opt/it's;|&<>*?#()~/m", R"("/opt/it's;|&<>*?#()~/m")"},
           {"/opt/new\nline\ttab", R"("/opt/new\nline\ttab")"},
       }) {
    EXPECT_EQ(mirvek::platform::desktop_exec_quote(c.path), c.exec) << c.path;
    auto back = mirvek::platform::desktop_exec_split(c.exec);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, std::vector<std::string>{c.path}) << c.exec;
  }
}

TEST(DesktopExecSplit, MalformedValuesAreRejected) {
  // Rejected inputs: an unclosed quote, a bare $ outside quotes, text glued after a closing quote,
  // a %f field code inside quotes, a backslash before an ordinary letter, and a lone trailing
  // backslash.
  for (std::string_view bad : {R"("/unclosed)", R"(/a b$c)", R"("/a"b)", R"("/x %f")", R"("/x\q")", "/x\\"}) {
    EXPECT_FALSE(mirvek::platform::desktop_exec_split(bad)) << bad;
  }
}

// When the variables are unset, the places fall back to /etc/xdg and $HOME/.config. Only the first
// usable entry of XDG_CONFIG_DIRS is used. Empty values and relative paths are ignored as if
// unset, so "relative:/etc/xdg" yields /etc/xdg.
TEST(AutostartPlaces, FollowTheXdgVariables) {
  struct Case {
    std::optional<std::string> dirs, home_cfg, home;
    std::string machine, user;
  };
  for (const auto& c : std::initializer_list<Case>{
           {std::nullopt, std::nullopt, "/home/op", "/etc/xdg/autostart", "/home/op/.config/autostart"},
           {"/opt/xdg:/etc/xdg", "/cfg", "/home/op", "/opt/xdg/autostart", "/cfg/autostart"},
           {"", "", "/home/op", "/etc/xdg/autostart", "/home/op/.config/autostart"},
           {"relative:/etc/xdg", "relative", "/home/op", "/etc/xdg/autostart", "/home/op/.config/autostart"},
       }) {
    ScopedEnv d("XDG_CONFIG_DIRS", c.dirs), h("XDG_CONFIG_HOME", c.home_cfg), home("HOME", c.home);
    auto places = mirvek::platform::autostart_places_from_env();
    EXPECT_EQ(places.machine_dir, fs::path(c.machine));
    EXPECT_EQ(places.user_dir, fs::path(c.user));
  }
}

class AutostartEntry : public ::testing::Test {
 protected:
  TempDir tmp;
  // The executable path has spaces, a percent sign and double quotes, so every entry written here
  // exercises the quoting tested above.
  std::string exe = "/opt/Mirvek 4 Cashlogy/100%/mirvek \"agent\"";
  Autostart make(const AutostartPlaces& places) const {
    return Autostart("mirvek-4-cashlogy.desktop", "Mirvek 4 Cashlogy", exe, places);
  }
  AutostartPlaces writable_places() const {
    return {tmp / "etc/xdg/autostart", tmp / "home/.config/autostart"};
  }
  AutostartPlaces readonly_machine_places() {
    // A folder below a plain file can never be created, whatever the process's rights.
    write_file(tmp / "blocked", "x");
    // The user folder under tmp can still be created, so only the machine-wide choice fails.
    return {tmp / "blocked/autostart", tmp / "home/.config/autostart"};
  }
};

TEST_F(AutostartEntry, MachineWideFolderIsUsedWhenWritable) {
  const auto places = writable_places();
  const auto a = make(places);
  // Nothing yet, not even the folders: the check answers false, not an error.
  ASSERT_EQ(a.is_enabled().value(), false);

  ASSERT_TRUE(a.enable());
  // enable writes to the machine-wide folder when it can be created, and it leaves the user folder
  // without an entry.
  const auto machine_entry = places.machine_dir / "mirvek-4-cashlogy.desktop";
  ASSERT_TRUE(fs::exists(machine_entry));
  EXPECT_FALSE(fs::exists(places.user_dir / "mirvek-4-cashlogy.desktop"));
  EXPECT_EQ(a.is_enabled().value(), true);

  // The text opens with the group header and the Type line. Its Exec value splits back to exactly
  // the executable path, so the entry starts the program with no extra arguments.
  const std::string text = read_file(machine_entry);
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n")) << text;
  auto argv = mirvek::platform::desktop_exec_split(exec_value_of(text));
  ASSERT_TRUE(argv) << argv.error();
  EXPECT_EQ(*argv, std::vector<std::string>{exe});

  // After disable removes the machine entry, neither folder has an entry, so is_enabled reads
  // false.
  ASSERT_TRUE(a.disable());
  EXPECT_FALSE(fs::exists(machine_entry));
  EXPECT_EQ(a.is_enabled().value(), false);
  // Disabling twice is still a success.
  EXPECT_TRUE(a.disable());
}

// When the machine folder cannot be created, enable falls back to the user folder instead of
// failing, and disable removes the entry from there.
TEST_F(AutostartEntry, UserFolderIsUsedWhenMachineWideIsNotWritable) {
  const auto places = readonly_machine_places();
  const auto a = make(places);
  ASSERT_TRUE(a.enable());
  EXPECT_TRUE(fs::exists(places.user_dir / "mirvek-4-cashlogy.desktop"));
  EXPECT_EQ(a.is_enabled().value(), true);
  ASSERT_TRUE(a.disable());
  EXPECT_FALSE(fs::exists(places.user_dir / "mirvek-4-cashlogy.desktop"));
  EXPECT_EQ(a.is_enabled().value(), false);
}

// The machine entry is rewritten as enabled each round, and a user entry with the same file name
// overrides it. Hidden=true disables it, even with spaces around = and TRUE in capitals, and so
// does X-GNOME-Autostart-enabled=false. A Hidden key in a group other than [Desktop Entry] is
// ignored.
TEST_F(AutostartEntry, UserEntryDecidesOverMachineWideEntry) {
  const auto places = writable_places();
  const auto a = make(places);
  struct Case {
    std::string user_entry;  // empty: no user entry
    bool enabled;
  };
  // The cases append keys to the entry's own text from entry_text, so the only difference from an
  // enabled entry is the added key.
  const std::string on = a.entry_text();
  for (const auto& c : std::initializer_list<Case>{
           {"", true},
           {on + "Hidden=true\n", false},
           {on + "Hidden = TRUE\n", false},
           {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
           {"[Other Group]\nHidden=true\n[Desktop Entry]\nType=Application\n", true},
           {on, true},
       }) {
    write_file(places.machine_dir / "mirvek-4-cashlogy.desktop", on);
    // Removing the user entry every round stops one case's file from carrying into the next; the
    // empty case depends on that.
    fs::remove(places.user_dir / "mirvek-4-cashlogy.desktop");
    if (!c.user_entry.empty()) write_file(places.user_dir / "mirvek-4-cashlogy.desktop", c.user_entry);
    EXPECT_EQ(a.is_enabled().value(), c.enabled) << c.user_entry;
  }
}

// A user entry with Hidden=true masks the machine-wide one. For is_enabled to read true
// afterwards, enable must also deal with that user entry, not only write its own file.
TEST_F(AutostartEntry, EnableClearsAUserEntryThatHidesTheMachineWideOne) {
  const auto places = writable_places();
  const auto a = make(places);
  write_file(places.user_dir / "mirvek-4-cashlogy.desktop", a.entry_text() + "Hidden=true\n");
  ASSERT_EQ(a.is_enabled().value(), false);
  ASSERT_TRUE(a.enable());
  EXPECT_EQ(a.is_enabled().value(), true);
}

// When the entry path exists but cannot be read as a file, is_enabled returns an error instead of
// false. The message carries the OS error number, which is 21 on Linux for reading a directory.
TEST_F(AutostartEntry, UnreadableEntryIsAnErrorNotAnAnswer) {
  const auto places = writable_places();
  // A folder where the entry file should be cannot be read as an entry.
  fs::create_directories(places.user_dir / "mirvek-4-cashlogy.desktop");
  auto r = make(places).is_enabled();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("(os error 21)"), std::string::npos) << r.error();
}

// A folder maps to itself, a file to its parent, and a path that does not exist is returned
// unchanged. The https:, file: and mailto: URLs are refused, and so is the empty string.
TEST(FolderToOpen, FilesGiveTheirFolderAndUrlsAreRefused) {
  TempDir tmp;
  write_file(tmp / "dir with space/run.sh", "#!/bin/sh\n");
  ::chmod((tmp / "dir with space/run.sh").c_str(), 0755);
  struct Case {
    std::string path;
    std::optional<std::string> folder;  // nullopt: refused
  };
  const std::string base = tmp.path().string();
  for (const auto& c : std::initializer_list<Case>{
           {base, base},
           {base + "/dir with space", base + "/dir with space"},
           {base + "/dir with space/run.sh", base + "/dir with space"},
           {base + "/missing/folder", base + "/missing/folder"},
           {"https://example.invalid/x", std::nullopt},
           {"file:///etc", std::nullopt},
           {"mailto:a@b", std::nullopt},
           {"", std::nullopt},
       }) {
    auto r = mirvek::platform::folder_to_open(c.path);
    if (c.folder) {
      ASSERT_TRUE(r) << c.path << ": " << r.error();
      EXPECT_EQ(*r, *c.folder) << c.path;
    } else {
      EXPECT_FALSE(r) << c.path;
    }
  }
  // A relative path (also one starting with '-') is made absolute, so it can never be read as an option.
  auto rel = mirvek::platform::folder_to_open("-rf");
  ASSERT_TRUE(rel);
  EXPECT_EQ(*rel, (fs::current_path() / "-rf").string());
}

namespace {

// A stand-in for xdg-open that records its arguments, one per line, after their count.
fs::path fake_opener(const TempDir& tmp, const fs::path& out) {
  // The script writes the argument count, then each argument on its own line, to a .part file and
  // then renames it. The record therefore appears complete in one step, and wait_for_file never
  // reads it half written.
  const fs::path script = tmp / "fake-open";
  write_file(script, "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > '" + out.string() +
                         ".part'\nmv '" + out.string() + ".part' '" + out.string() + "'\n");
  ::chmod(script.c_str(), 0755);
  return script;
}

// Checks every 10 ms up to 500 times, about five seconds, and returns nullopt if the record never
// appears.
std::optional<std::string> wait_for_file(const fs::path& p) {
  // The child runs on its own; give it a bounded time to write its record.
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(p)) return read_file(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

}  // namespace

TEST(OpenFolder, StartsTheOpenerWithTheFolderAsItsOnlyArgument) {
  TempDir tmp;
  const fs::path out = tmp / "args.txt";
  const fs::path opener = fake_opener(tmp, out);
  // The folder name contains shell command substitutions. Had the opener been started through a
  // shell, they would create pwned and pwned2 in the working directory, and the last two checks
  // would fail.
  const fs::path odd = tmp / "a $(touch pwned) `touch pwned2`; b";
  fs::create_directories(odd);
  write_file(odd / "doc.txt", "x");

  // Passing the file gives its folder. The record "1\n<folder>\n" shows a single argument with its
  // spaces, quotes and $ kept intact.
  ASSERT_TRUE(mirvek::platform::open_folder((odd / "doc.txt").string(), opener.string()));
  auto args = wait_for_file(out);
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, "1\n" + odd.string() + "\n");
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned2"));
}

// A trailing "/." or "/" never lets a file through: the path is resolved first, and only a folder
// reaches the opener.
TEST(OpenFolder, PathFormsOfAFileGiveItsFolder) {
  TempDir tmp;
  const fs::path out = tmp / "args.txt";
  const fs::path opener = fake_opener(tmp, out);
  const fs::path dir = tmp / "d";
  // run.sh would create tmp/ran if it were ever run. The check after the loop shows that no form
  // of the path lets the script itself reach the opener.
  write_file(dir / "run.sh", "#!/bin/sh\ntouch '" + (tmp / "ran").string() + "'\n");
  ::chmod((dir / "run.sh").c_str(), 0755);
  fs::create_directories(dir / "sub");
  fs::create_symlink(dir / "run.sh", dir / "link");
  struct Case {
    std::string path;
    fs::path folder;
  };
  const std::string d = dir.string();
  // Each case spells the script, dir or dir/sub in a different way: a trailing slash or "." after
  // a file name, repeated slashes, "./", "..", or a symlink. All of them must resolve before a
  // file is turned into its folder.
  for (const auto& c : std::initializer_list<Case>{
           {d + "/run.sh/.", dir},
           {d + "/run.sh/", dir},
           {d + "/run.sh//./", dir},
           {d + "/run.sh", dir},
           {d + "/./run.sh", dir},
           {d + "/sub/../run.sh/.", dir},
           {d + "/link/.", dir},
           {d + "/.", dir},
           {d + "/", dir},
           {d + "/sub/.", dir / "sub"},
           {d + "/sub/..", dir},
       }) {
    auto folder = mirvek::platform::folder_to_open(c.path);
    ASSERT_TRUE(folder) << c.path << ": " << folder.error();
    EXPECT_EQ(*folder, c.folder.string()) << c.path;
    // Removing the record before each call ensures wait_for_file sees only this call's output.
    fs::remove(out);
    ASSERT_TRUE(mirvek::platform::open_folder(c.path, opener.string())) << c.path;
    auto args = wait_for_file(out);
    ASSERT_TRUE(args) << c.path;
    EXPECT_EQ(*args, "1\n" + c.folder.string() + "\n") << c.path;
  }
  EXPECT_FALSE(fs::exists(tmp / "ran"));
}

TEST(OpenFolder, MissingPathStillStartsTheOpener) {
  TempDir tmp;
  const fs::path out = tmp / "args.txt";
  const fs::path opener = fake_opener(tmp, out);
  // A path that does not exist is handed to the opener as it stands, matching folder_to_open, and
  // open_folder still reports success.
  ASSERT_TRUE(mirvek::platform::open_folder((tmp / "not/there").string(), opener.string()));
  auto args = wait_for_file(out);
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, "1\n" + (tmp / "not/there").string() + "\n");
}

TEST(OpenFolder, OpenerThatCannotStartIsReported) {
  TempDir tmp;
  auto r = mirvek::platform::open_folder(tmp.path().string(), (tmp / "no-such-opener").string());
  ASSERT_FALSE(r);
  // An opener that cannot be started gives an error carrying the OS error number, 2 for a missing
  // file.
  EXPECT_NE(r.error().find("(os error 2)"), std::string::npos) << r.error();
  auto url = mirvek::platform::open_folder("https://example.invalid", (tmp / "no-such-opener").string());
  ASSERT_FALSE(url);
  // A URL gets its own fixed message instead of the start error, so it is refused by the path
  // check.
  EXPECT_EQ(url.error(), "non è un percorso locale");
}
