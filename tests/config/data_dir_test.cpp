/*
 * data_dir builds the data path by joining PROGRAMDATA, taken without trimming or checking, with a
 * fixed two-folder suffix, and creates nothing. ensure_data_dir creates the folder and its parents
 * and accepts one that already exists. write_atomic writes to a sibling whose last extension is
 * replaced by .tmp, creating missing parents first, and can apply a requested mode. Every failure
 * comes back as an error text with a fixed prefix.
 */
#include "config/data_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/data_folder.h"
#include "support/test_support.h"

namespace mirvek::config {
namespace {

namespace fs = std::filesystem;
using mirvek::testing::DataFolderTest;
using mirvek::testing::read_file;
using mirvek::testing::ScopedEnv;
using mirvek::testing::TempDir;
using mirvek::testing::write_file;

// A trailing slash is not doubled, spaces are kept as part of the name, and an empty value gives a
// relative path.
TEST(DataDir, ProgramDataIsTakenUnchangedEvenWhenEmptyOrMissing) {
  struct Case {
    std::string programdata;
    fs::path expected;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"/srv/ProgramData", "/srv/ProgramData/Mirvek/Trevalcor"},
           {"/srv/ProgramData/", "/srv/ProgramData/Mirvek/Trevalcor"},
           {" /spaced ", " /spaced /Mirvek/Trevalcor"},
           {"", "Mirvek/Trevalcor"},
           {"/does/not/exist", "/does/not/exist/Mirvek/Trevalcor"},
       }) {
    // PROGRAMDATA is set for the scope of one case.
    ScopedEnv pd("PROGRAMDATA", c.programdata);
    EXPECT_EQ(data_dir(), c.expected) << "PROGRAMDATA='" << c.programdata << "'";
  }
}

TEST(DataDir, ComputingThePathCreatesNothing) {
  TempDir tmp;
  ScopedEnv pd("PROGRAMDATA", (tmp.path() / "absent").string());
  EXPECT_EQ(data_dir(), tmp.path() / "absent" / "Mirvek" / "Trevalcor");
  // Computing the path creates neither the suffix folders nor the missing base.
  EXPECT_FALSE(fs::exists(tmp.path() / "absent"));
}

TEST_F(DataFolderTest, EnsureDataDirCreatesParentsAndAcceptsAnExistingFolder) {
  ASSERT_TRUE(ensure_data_dir(data_folder()));
  EXPECT_TRUE(fs::is_directory(data_folder()));
  write_file(file("keep.txt"), "x");
  // A second call on an existing folder succeeds and keeps its contents.
  ASSERT_TRUE(ensure_data_dir(data_folder()));
  EXPECT_EQ(read_file(file("keep.txt")), "x");
}

TEST_F(DataFolderTest, EnsureDataDirReportsTheFolderWhenAFileIsInTheWay) {
  // A regular file sits where the first suffix folder should be, so creating the folder fails. The
  // error names the full folder, then the OS error in parentheses.
  write_file(data_root() / "Mirvek", "not a folder");
  auto r = ensure_data_dir(data_folder());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Impossibile creare " + data_folder().string() + ": ")) << r.error();
  EXPECT_TRUE(r.error().ends_with(")")) << r.error();  // "... (os error N)"
}

TEST_F(DataFolderTest, WriteAtomicReplacesThroughTheTemporarySibling) {
  struct Case {
    std::string name;
    std::string tmp_name;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"config.json", "config.tmp"}, {"data", "data.tmp"}, {".cfg", ".cfg.tmp"}, {"a.b.c", "a.b.tmp"}}) {
    // Two missing parent folders that the first write must create.
    const auto target = dir / "new" / "folder" / c.name;
    ASSERT_TRUE(write_atomic(target, "first")) << c.name;
    ASSERT_TRUE(write_atomic(target, "second")) << c.name;
    EXPECT_EQ(read_file(target), "second") << c.name;
    EXPECT_FALSE(fs::exists(target.parent_path() / c.tmp_name)) << c.name;
    // A leftover temporary file of an earlier failure is simply truncated and reused.
    write_file(target.parent_path() / c.tmp_name, "leftover content that is longer");
    // The target reads back empty, so the longer leftover was truncated rather than overwritten in
    // part.
    ASSERT_TRUE(write_atomic(target, "")) << c.name;
    EXPECT_EQ(read_file(target), "") << c.name;
  }
}

TEST_F(DataFolderTest, WriteAtomicFailuresLeaveTheTargetAsItWas) {
  const auto target = dir / "t" / "config.json";
  ASSERT_TRUE(write_atomic(target, "old"));

  // The error prefix tells which step failed: "write: " here, "create dir: " for the parent below.
  fs::create_directory(dir / "t" / "config.tmp");  // the temporary file cannot be created
  auto w = write_atomic(target, "new");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().starts_with("write: ")) << w.error();
  EXPECT_EQ(read_file(target), "old");

  write_file(dir / "blocker", "file");
  auto d = write_atomic(dir / "blocker" / "x.json", "new");
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().starts_with("create dir: ")) << d.error();

  // An empty path and the root have no file name, so both are rejected with the same fixed
  // message.
  auto p = write_atomic("", "x");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "Percorso di configurazione non valido");
  auto root = write_atomic("/", "x");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error(), "Percorso di configurazione non valido");
}

TEST_F(DataFolderTest, WriteAtomicGivesTheRequestedMode) {
  const auto target = dir / "secret.dat";
  // The requested mode sets the exact permission bits of the file, here owner read and write only.
  ASSERT_TRUE(write_atomic(target, "s", 0600));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace mirvek::config
