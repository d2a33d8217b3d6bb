/*
 * Exercises saving, loading and deleting the encrypted token file in each test's own data folder
 * under a per-user key. The file holds lowercase hex of a version byte, a 12-byte nonce, the
 * ciphertext and a 16-byte tag. The tests check round trips and the 0600 file mode, and that
 * damaged, foreign, linked or FIFO files load as nothing without logging. They also cover
 * key-permission refusal, failed saves that leave the old token, deletion, and the six-character
 * preview.
 */
#include "config/token_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/sha256.h"
#include "platform/user_protect.h"
#include "support/data_folder.h"

namespace mirvek::config {
namespace {

namespace fs = std::filesystem;
using namespace mirvek::testing;

// The token ends in multibyte UTF-8 bytes, so the round trip also covers non-ASCII content.
constexpr std::string_view kToken = "dev-7f3a9c21-Token-\xC3\xA8\xC3\xA8";

class TokenStoreTest : public DataFolderTest {
 protected:
  // Reads token.dat raw, with no decoding, so tests can inspect and tamper with the stored text.
  std::string token_file() const { return read_file(file("token.dat")); }
};

TEST_F(TokenStoreTest, RoundTripStoresLowercaseHexOfTheProtectedBytesOnly) {
  ASSERT_TRUE(save_token(kToken, data_folder()));
  const std::string text = token_file();
  EXPECT_EQ(text.size() % 2, 0u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
  EXPECT_EQ(load_token(data_folder()), std::optional<std::string>(kToken));
  // A finished save leaves no token.tmp behind in the folder.
  EXPECT_FALSE(fs::exists(file("token.tmp")));

  // Neither the token, nor its hex, nor a tail of it is in the file.
  std::string decoded;
  ASSERT_TRUE(hex_decode(text, decoded));
  // Both the hex text and its decoded bytes are searched, so neither the plaintext nor its hex
  // form appears at either level.
  for (const std::string& haystack : {text, decoded}) {
    EXPECT_EQ(haystack.find("dev-7f3a9c21"), std::string::npos);
    EXPECT_EQ(haystack.find(hex_encode(kToken)), std::string::npos);
    EXPECT_EQ(haystack.find("Token"), std::string::npos);
  }
  struct stat st {};
  ASSERT_EQ(::stat(file("token.dat").c_str(), &st), 0);
  // Only the permission bits are compared; the token file must be readable and writable by its
  // owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TokenStoreTest, SavingTheSameTokenTwiceGivesDifferentFiles) {
  ASSERT_TRUE(save_token(kToken, data_folder()));
  const std::string first = token_file();
  ASSERT_TRUE(save_token(kToken, data_folder()));
  // Two saves of the same token differ because each save draws a new nonce. Comparing the files is
  // only meaningful because the token does not change between them.
  EXPECT_NE(token_file(), first);  // a fresh nonce each time
  ASSERT_TRUE(save_token("second-token", data_folder()));
  EXPECT_EQ(load_token(data_folder()), std::optional<std::string>("second-token"));
}

TEST_F(TokenStoreTest, HarmlessVariationsOfTheFileStillLoad) {
  ASSERT_TRUE(save_token(kToken, data_folder()));
  const std::string text = token_file();
  std::string upper = text;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The loader trims surrounding spaces, tabs and line endings and accepts uppercase hex digits.
  for (const std::string& variant : {text + "\n", "  " + text + " \r\n", "\t" + text, upper}) {
    write_file(file("token.dat"), variant);
    EXPECT_EQ(load_token(data_folder()), std::optional<std::string>(kToken)) << variant;
  }
}

TEST_F(TokenStoreTest, DamagedOrTamperedFilesGiveNothingSilently) {
  ASSERT_TRUE(save_token(kToken, data_folder()));
  const std::string text = token_file();
  // Toggles one hex digit between '0' and '1'; any other digit becomes '0', so the byte always
  // changes.
  auto flip = [&](std::size_t at) {
    std::string t = text;
    t[at] = t[at] == '0' ? '1' : '0';
    return t;
  };
  // Hex position 5 falls in the third byte, inside the nonce just after the one-byte version. The
  // last digit is in the tag, and the middle digit is in the ciphertext. "00" is a version byte
  // with nothing after it.
  for (const std::string& damaged : std::initializer_list<std::string>{
           text.substr(1),                   // odd length
           text.substr(0, text.size() - 2),  // tag cut short
           "g" + text.substr(1),             // not a hex digit
           flip(text.size() / 2),            // ciphertext changed
           flip(text.size() - 1),            // tag changed
           flip(5),                          // nonce changed
           "02" + text.substr(2),            // unknown version
           std::string(""),
           std::string("00"),
       }) {
    write_file(file("token.dat"), damaged);
    EXPECT_EQ(load_token(data_folder()), std::nullopt) << damaged;
  }
  // Bytes that are not hex text at all are also rejected.
  write_file(file("token.dat"), "\xff\xfe");
  EXPECT_EQ(load_token(data_folder()), std::nullopt);
  fs::remove(file("token.dat"));
  EXPECT_EQ(load_token(data_folder()), std::nullopt);
  // Every failure above must stay silent: none of them may write a log line.
  EXPECT_TRUE(log_.lines().empty());
}

// token.dat is read only as a regular file: a FIFO in its place answers at once, a link to a real
// token file is not followed.
TEST_F(TokenStoreTest, FifoOrLinkInPlaceOfTheFileGivesNothing) {
  ASSERT_TRUE(save_token(kToken, data_folder()));
  // The copy keeps a valid token file reachable through the link, so the failure comes from
  // refusing the link itself.
  const fs::path real = dir / "token-copy.dat";
  fs::copy_file(file("token.dat"), real);
  fs::remove(file("token.dat"));
  fs::create_symlink(real, file("token.dat"));
  EXPECT_EQ(load_token(data_folder()), std::nullopt);
  fs::remove(file("token.dat"));
  // The FIFO gets mode 0600 so only its type differs from a real token file.
  ASSERT_EQ(::mkfifo(file("token.dat").c_str(), 0600), 0);
  EXPECT_EQ(load_token(data_folder()), std::nullopt);
  EXPECT_TRUE(log_.lines().empty());
}

// The key lives under XDG_DATA_HOME, so pointing that variable elsewhere simulates another user
// with a key of their own.
TEST_F(TokenStoreTest, AFileWrittenUnderAnotherUsersKeyDoesNotLoad) {
  ASSERT_TRUE(save_token(kToken, data_folder()));
  {
    ScopedEnv other("XDG_DATA_HOME", (dir / "other-user").string());
    EXPECT_EQ(load_token(data_folder()), std::nullopt);
    EXPECT_FALSE(fs::exists(dir / "other-user" / "mirvek" / "user.key"));  // loading never makes a key
    // Saving under the other home creates that user's key, after which their token loads there.
    ASSERT_TRUE(save_token("theirs", data_folder()));
    EXPECT_EQ(load_token(data_folder()), std::optional<std::string>("theirs"));
  }
  EXPECT_EQ(load_token(data_folder()), std::nullopt);  // our key cannot open their file
}

// The key file must be 0600 inside a 0700 folder. Each mode in the loop adds one group or other
// permission bit, and each one makes load return nothing and save fail with the protect error
// text.
TEST_F(TokenStoreTest, KeyFileOthersCanReachIsRefused) {
  ASSERT_TRUE(save_token(kToken, data_folder()));
  const auto key = platform::user_key_path();
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, home() / "mirvek" / "user.key");
  struct stat st {};
  ASSERT_EQ(::stat(key->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(key->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  for (mode_t mode : {0644, 0640, 0604, 0620}) {
    ASSERT_EQ(::chmod(key->c_str(), mode), 0);
    EXPECT_EQ(load_token(data_folder()), std::nullopt) << std::oct << mode;
    auto s = save_token("x", data_folder());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "Cifratura DPAPI non riuscita");
  }
  // Putting 0600 back makes the first token load again, so the refusals did not change the key or
  // the token file.
  ASSERT_EQ(::chmod(key->c_str(), 0600), 0);
  EXPECT_EQ(load_token(data_folder()), std::optional<std::string>(kToken));
}

// A 3-byte plaintext gives 32 bytes: 1 version byte, 12 nonce bytes, 3 ciphertext bytes and 16 tag
// bytes. Input too short for that layout fails with the fixed decrypt message.
TEST_F(TokenStoreTest, ProtectionWrappersKeepTheirTexts) {
  auto blob = dpapi_protect("abc");
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->size(), 1u + 12u + 3u + 16u);
  EXPECT_EQ(dpapi_unprotect(*blob).value(), "abc");
  auto bad = dpapi_unprotect("short");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Decifratura DPAPI non riuscita");

  // With both XDG_DATA_HOME and HOME unset there is no place for a key, so protect fails before
  // anything is written.
  ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  auto nokey = dpapi_protect("abc");
  ASSERT_FALSE(nokey);
  EXPECT_EQ(nokey.error(), "Cifratura DPAPI non riuscita");
  EXPECT_FALSE(fs::exists(file("token.dat")));
}

TEST_F(TokenStoreTest, FailedSaveLeavesThePreviousToken) {
  ASSERT_TRUE(save_token("first", data_folder()));
  // A directory in place of token.tmp makes the write fail with a "write: " error, and the
  // existing token.dat is left as it was.
  fs::create_directory(file("token.tmp"));
  auto r = save_token("second", data_folder());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("write: ")) << r.error();
  EXPECT_EQ(load_token(data_folder()), std::optional<std::string>("first"));
}

// Deleting when the folder does not exist succeeds and does not create it. Deleting after a save
// removes only token.dat and leaves a stray token.tmp in place.
TEST_F(TokenStoreTest, DeleteRemovesTheFileAndAcceptsAMissingOne) {
  ASSERT_TRUE(delete_token_file(data_folder()));
  EXPECT_FALSE(fs::exists(data_folder()));
  ASSERT_TRUE(save_token(kToken, data_folder()));
  write_file(file("token.tmp"), "leftover");
  ASSERT_TRUE(delete_token_file(data_folder()));
  EXPECT_FALSE(fs::exists(file("token.dat")));
  EXPECT_TRUE(fs::exists(file("token.tmp")));
  EXPECT_EQ(load_token(data_folder()), std::nullopt);

  fs::create_directories(file("token.dat") / "inside");  // a non-empty folder cannot be unlinked
  auto r = delete_token_file(data_folder());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("remove token: ")) << r.error();
  // The error carries both the "remove token: " prefix and the OS error number.
  EXPECT_NE(r.error().find("(os error "), std::string::npos);
}

// The preview keeps the first six characters and always appends an ellipsis. Shorter tokens,
// including an empty one, are kept whole with the ellipsis added, and no token gives no preview.
// In the last case the eight two-byte characters are cut after six characters, which is twelve
// bytes.
TEST(TokenPreview, CountsCharactersNotBytes) {
  struct Case {
    std::optional<std::string> token;
    std::optional<std::string> preview;
  };
  for (const auto& c : std::initializer_list<Case>{
           {std::nullopt, std::nullopt},
           {"abcdefghij", "abcdef\u2026"},
           {"abc", "abc\u2026"},
           {"abcdef", "abcdef\u2026"},
           {"", "\u2026"},
           {"\u00e8\u00e9\u00e0\u00f2\u00f9\u00ec\u00e8\u00e9", "\u00e8\u00e9\u00e0\u00f2\u00f9\u00ec\u2026"},
       }) {
    EXPECT_EQ(token_preview(c.token), c.preview) << c.token.value_or("<none>");
  }
}

}  // namespace
}  // namespace mirvek::config
