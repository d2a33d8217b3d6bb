/*
 * Tests protect_for_user and unprotect_for_user, which seal a string with a per-user key file and
 * open it again. The fixture points XDG_DATA_HOME at a fresh temporary folder, so the key file
 * lives at me/mirvek/user.key there. The tests check the blob's layout and round trip, that any
 * change to the blob is refused, and that the key file is created only by protecting, with private
 * modes. They also check that concurrent first use settles on one key, and that key files with
 * loose modes, links or a wrong size are refused.
 */
#include "platform/user_protect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "support/test_support.h"

namespace mirvek::platform {
namespace {

namespace fs = std::filesystem;
using mirvek::testing::ScopedEnv;
using mirvek::testing::TempDir;

class UserProtectTest : public ::testing::Test {
 protected:
  // xdg_ reads tmp_.path(), which works only because tmp_ is declared first and so is built first.
  UserProtectTest() : xdg_("XDG_DATA_HOME", (tmp_.path() / "me").string()) {}
  fs::path key() const { return tmp_.path() / "me" / "mirvek" / "user.key"; }
  TempDir tmp_;
  ScopedEnv xdg_;
};

TEST_F(UserProtectTest, RoundTripForAllSizes) {
  // The sizes cover empty input, one byte, one below, at and one above 16, and a large input.
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 4096u}) {
    std::string plain(n, '\0');
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<char>(i * 31 + 7);
    auto blob = protect_for_user(plain);
    ASSERT_TRUE(blob) << blob.error();
    // For example, n = 17 gives 1 + 12 + 17 + 16 = 46 bytes, with a first byte of 1.
    EXPECT_EQ(blob->size(), 1 + 12 + n + 16);
    EXPECT_EQ(static_cast<unsigned char>((*blob)[0]), 1);
    auto back = unprotect_for_user(*blob);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, plain);
  }
}

TEST_F(UserProtectTest, EveryChangedByteIsDetected) {
  auto blob = protect_for_user("device-token").value();
  for (std::size_t i = 0; i < blob.size(); ++i) {
    std::string bad = blob;
    // Flipping the low bit of each byte, including the first, must make the blob fail to open. The
    // lines after check a blob one byte short, one byte long, and an empty one.
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    EXPECT_FALSE(unprotect_for_user(bad)) << "byte " << i;
  }
  EXPECT_FALSE(unprotect_for_user(blob.substr(0, blob.size() - 1)));
  EXPECT_FALSE(unprotect_for_user(blob + "x"));
  EXPECT_FALSE(unprotect_for_user(""));
}

TEST_F(UserProtectTest, KeyIsMadeOncePrivatelyAndOnlyWhenProtecting) {
  // Forty bytes of junk must fail to open before any key exists, and the failed attempt must not
  // create the key.
  EXPECT_FALSE(unprotect_for_user(std::string(40, '\1')));
  EXPECT_FALSE(fs::exists(key()));
  ASSERT_TRUE(protect_for_user("a"));
  struct stat st {};
  ASSERT_EQ(::stat(key().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The key file must be 32 bytes with mode 0600, and its folder must have mode 0700. A second
  // protect must leave the key unchanged.
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(key().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string first_key = mirvek::testing::read_file(key());
  ASSERT_TRUE(protect_for_user("b"));
  EXPECT_EQ(mirvek::testing::read_file(key()), first_key);
}

TEST_F(UserProtectTest, ConcurrentFirstUseAgreesOnOneKey) {
  std::vector<std::string> blobs(8);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < blobs.size(); ++i) {
      // An empty string marks a failed protect, since a real blob is never empty. Each jthread
      // joins when the block ends.
      threads.emplace_back([&, i] { blobs[i] = protect_for_user("same").value_or(""); });
    }
  }
  for (const auto& b : blobs) {
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(unprotect_for_user(b).value_or("?"), "same");
  }
  // Only user.key may remain, so no temporary file from a racing thread is left behind.
  for (const auto& e : fs::directory_iterator(key().parent_path())) {
    EXPECT_EQ(e.path().filename(), "user.key");  // no temporary key files left behind
  }
}

TEST_F(UserProtectTest, UnsafeKeyFilesAreRefused) {
  auto blob = protect_for_user("t").value();
  const auto other = tmp_.path() / "elsewhere.key";
  // A good copy of the key, kept outside the key folder, lets each case restore the key and also
  // serves as the symlink target.
  fs::copy_file(key(), other);
  ::chmod(other.c_str(), 0600);
  struct Case {
    std::string what;
    std::function<void()> make;
  };
  for (const auto& c : std::vector<Case>{
           {"group readable", [&] { ::chmod(key().c_str(), 0640); }},
           {"other readable", [&] { ::chmod(key().c_str(), 0604); }},
           {"group writable", [&] { ::chmod(key().c_str(), 0620); }},
           {"symlink",
            [&] {
              fs::remove(key());
              fs::create_symlink(other, key());
            }},
           {"wrong size",
            [&] {
              fs::remove(key());
              mirvek::testing::write_file(key(), "short");
              ::chmod(key().c_str(), 0600);
            }},
       }) {
    c.make();
    EXPECT_FALSE(unprotect_for_user(blob)) << c.what;
    EXPECT_FALSE(protect_for_user("t")) << c.what;
    fs::remove(key());
    fs::copy_file(other, key());
    ::chmod(key().c_str(), 0600);
    // After the key is restored, the original blob must open again, which shows the refusal came
    // from the case's change.
    ASSERT_EQ(unprotect_for_user(blob).value_or("?"), "t") << c.what;
  }
}

// With both XDG_DATA_HOME and HOME unset, there is no key path, and protecting fails.
TEST(UserProtect, NoHomeMeansNoKey) {
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  EXPECT_EQ(user_key_path(), std::nullopt);
  EXPECT_FALSE(protect_for_user("x"));
}

}  // namespace
}  // namespace mirvek::platform
