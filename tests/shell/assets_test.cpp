/*
 * Checks the asset table embedded from the UI build against the files on disk under
 * MIRVEK_UI_DIST. Each file must appear as an entry that decompresses to its exact bytes, font
 * entries must carry their format signature, and script hashes are recomputed with OpenSSL and
 * compared, order included. A small fixture table, packed by the generator's own Brotli
 * compressor, drives the request-path fall-backs and the decompressor's error cases. The remaining
 * tests cover content types by extension and the generator's scan of a build folder, which must
 * hold an index page.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "assetgen.h"
#include "shell/asset_table.h"
#include "support/test_support.h"

namespace mirvek::shell {
namespace {

namespace fs = std::filesystem;

// Maps each regular file under the build folder to its contents, keyed by its path relative to
// that folder with forward slashes and a leading slash, the form the table's keys take; std::map
// keeps the keys sorted, which the hash test below relies on for order.
std::map<std::string, std::string> dist_files() {
  std::map<std::string, std::string> out;
  const fs::path dist = MIRVEK_UI_DIST;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    if (e.is_regular_file())
      out["/" + fs::relative(e.path(), dist).generic_string()] = testing::read_file(e.path());
  }
  return out;
}

// Independent of the generator: SHA-256, standard Base64 with padding, in the policy's quotes.
std::string expected_hash(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // The 32 digest bytes encode to 44 Base64 characters, padding included, and EVP_EncodeBlock also
  // writes a terminating NUL, so 64 bytes is room enough; "'sha256-" (8) plus 44 plus the closing
  // quote gives the 53 characters checked below.
  unsigned char b64[64] = {};
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

TEST(EmbeddedAssets, EveryFileOfTheBuildIsAnEntryThatDecompressesToItsBytes) {
  const auto files = dist_files();
  const AssetTable& table = embedded_assets();
  // Equal counts, together with every file being found, mean the table holds no entry beyond the
  // build's files.
  ASSERT_EQ(table.files.size(), files.size());
  for (const auto& [key, bytes] : files) {
    const AssetEntry* entry = find_asset(table, key);
    ASSERT_NE(entry, nullptr) << key;
    EXPECT_EQ(entry->raw_size, bytes.size()) << key;
    auto unpacked = decompress_asset(*entry);
    ASSERT_TRUE(unpacked.has_value()) << unpacked.error();
    EXPECT_EQ(*unpacked, bytes) << key;
  }
}

TEST(EmbeddedAssets, FontEntriesStartWithTheirFormatSignature) {
  for (const auto& entry : embedded_assets().files) {
    const std::string key(entry.key);
    std::string magic;
    if (key.ends_with(".woff2"))
      magic = "wOF2";
    else if (key.ends_with(".woff"))
      magic = "wOFF";
    else
      continue;
    // Entries other than .woff and .woff2 were skipped above, so only font entries are unpacked
    // here.
    auto bytes = decompress_asset(entry);
    ASSERT_TRUE(bytes.has_value()) << key;
    EXPECT_EQ(bytes->substr(0, 4), magic) << key;
  }
}

TEST(EmbeddedAssets, ScriptHashesAgreeWithTheFilesThemeInitFirst) {
  const auto files = dist_files();
  std::vector<std::string> expected;
  // theme-init.js comes first, and the other scripts follow in the sorted key order of dist_files,
  // so the comparison checks order as well as content; at() throws if the build has no
  // theme-init.js.
  expected.push_back(expected_hash(files.at("/theme-init.js")));
  for (const auto& [key, bytes] : files) {
    if (key != "/theme-init.js" && key.ends_with(".js")) expected.push_back(expected_hash(bytes));
  }
  const AssetTable& table = embedded_assets();
  std::vector<std::string> stored;
  for (const auto& h : table.global_hashes) {
    EXPECT_EQ(h.kind, HashKind::Script);
    EXPECT_EQ(h.text.size(), 53u) << h.text;
    stored.emplace_back(h.text);
  }
  EXPECT_EQ(stored, expected);
  EXPECT_GE(stored.size(), 2u) << "theme-init.js and the UI bundle";
}

TEST(EmbeddedAssets, IndexPageHasNoHashOfItsOwn) {
  const AssetTable& table = embedded_assets();
  // Since the index page has no hashes of its own, the set served for it is exactly the global
  // set.
  const auto hashes = hashes_for(table, "/index.html");
  EXPECT_EQ(hashes.size(), table.global_hashes.size());
  bool listed = false;
  for (const auto& page : table.page_hashes) {
    if (page.page == "/index.html") {
      listed = true;
      EXPECT_TRUE(page.hashes.empty());
    }
  }
  EXPECT_TRUE(listed);
}

// A small table made by the generator's own compressor, to exercise every fall-back.
class SmallTable : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* key : {"/index.html", "/about.html", "/docs/index.html", "/app.js", "/docs.html"}) {
      keys_.emplace_back(key);
      auto packed = assetgen::brotli_compress(std::string("content of ") + key);
      ASSERT_TRUE(packed.has_value());
      packed_.push_back(*packed);
    }
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      const auto* data = reinterpret_cast<const unsigned char*>(packed_[i].data());
      // raw_size is the length of "content of " plus the key, the exact length of the text that
      // was packed.
      entries_.push_back(
          {keys_[i], {data, packed_[i].size()}, std::string("content of ").size() + keys_[i].size()});
    }
    // Each entry points into a buffer of packed_, so packed_ must not change while table_ is in
    // use.
    table_ = AssetTable{entries_, {}, {}};
  }
  std::vector<std::string> keys_;
  std::vector<std::string> packed_;
  std::vector<AssetEntry> entries_;
  AssetTable table_;
};

TEST_F(SmallTable, RequestPathsResolveThroughTheFallBacksInOrder) {
  struct Case {
    const char* path;
    const char* key;
  };
  // The cases show the order of lookup: the exact key first, then the path with ".html", then the
  // path with "/index.html", and last "/index.html" itself.
  for (const auto& c : std::initializer_list<Case>{
           {"/", "/index.html"},
           {"", "/index.html"},
           {"/index.html", "/index.html"},
           {"/app.js", "/app.js"},
           {"/about", "/about.html"},  // ".html" appended
           {"/docs", "/docs.html"},    // ".html" wins over "/index.html"
           {"/docs/index.html", "/docs/index.html"},
           {"/missing", "/index.html"},  // neither fall-back exists
           {"/missing/deeper.js", "/index.html"},
           {"/APP.JS", "/index.html"},         // keys are exact, case included
           {"/../index.html", "/index.html"},  // no file system behind the table
       }) {
    const AssetEntry* entry = resolve_asset(table_, c.path);
    ASSERT_NE(entry, nullptr) << c.path;
    EXPECT_EQ(entry->key, c.key) << c.path;
  }
}

TEST_F(SmallTable, DirectoryFallBackWhenNoHtmlSibling) {
  // Index 4 is "/docs.html" in set-up order; without it, "/docs" falls through to
  // "/docs/index.html".
  entries_.erase(entries_.begin() + 4);  // drop "/docs.html"
  table_ = AssetTable{entries_, {}, {}};
  EXPECT_EQ(resolve_asset(table_, "/docs")->key, "/docs/index.html");
}

TEST_F(SmallTable, WithoutAnIndexPageAMissAnswersNothing) {
  // Index 0 is "/index.html"; with it gone, the last fall-back has nothing to give, so even "/"
  // yields null.
  entries_.erase(entries_.begin());
  table_ = AssetTable{entries_, {}, {}};
  EXPECT_EQ(resolve_asset(table_, "/missing"), nullptr);
  EXPECT_EQ(resolve_asset(table_, "/"), nullptr);
}

TEST_F(SmallTable, DamagedOrMisSizedStreamsAreErrorsNotShortFiles) {
  auto ok = decompress_asset(entries_[1]);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "content of /about.html");

  // A raw_size off by one in either direction must fail, so output longer or shorter than recorded
  // is never returned.
  AssetEntry longer = entries_[1];
  longer.raw_size += 1;
  EXPECT_FALSE(decompress_asset(longer).has_value());
  AssetEntry shorter = entries_[1];
  shorter.raw_size -= 1;
  EXPECT_FALSE(decompress_asset(shorter).has_value());

  std::string damaged = packed_[1];
  // XOR with 0x5a flips four bits of the middle byte; the stream may still decode, so only a
  // different result is required.
  damaged[damaged.size() / 2] ^= 0x5a;
  AssetEntry broken = entries_[1];
  broken.data = {reinterpret_cast<const unsigned char*>(damaged.data()), damaged.size()};
  auto out = decompress_asset(broken);
  if (out) {
    EXPECT_NE(*out, "content of /about.html");  // a flip may still decode, never to the same text
  }
  AssetEntry truncated = entries_[1];
  // Dropping the last two bytes leaves the stream unfinished, which must be an error rather than a
  // short file.
  truncated.data = truncated.data.first(truncated.data.size() - 2);
  EXPECT_FALSE(decompress_asset(truncated).has_value());
}

TEST(AssetContentType, ComesFromTheResolvedKeysExtension) {
  struct Case {
    const char* key;
    const char* type;
  };
  // The cases show the extension matched without regard to case ("/logo.SVG") and taken only from
  // the last path part ("/assets.d/noext" has none).
  for (const auto& c : std::initializer_list<Case>{
           {"/index.html", "text/html; charset=utf-8"},
           {"/theme-init.js", "text/javascript; charset=utf-8"},
           {"/assets/index-Cc8_85cp.css", "text/css; charset=utf-8"},
           {"/assets/inter-latin-400-normal-C38fXH4l.woff2", "font/woff2"},
           {"/assets/inter-latin-400-normal-CyCys3Eg.woff", "font/woff"},
           {"/logo.SVG", "image/svg+xml"},
           {"/assets.d/noext", "application/octet-stream"},
           {"/README", "application/octet-stream"},
       }) {
    EXPECT_EQ(content_type_for(c.key), c.type) << c.key;
  }
}

TEST(AssetGenerator, KeysUseForwardSlashesAndTheBuildMustHoldAnIndexPage) {
  testing::TempDir dir;
  fs::create_directories(dir / "assets/fonts");
  testing::write_file(dir / "assets/fonts/a.woff2", "wOF2....");
  testing::write_file(dir / "theme-init.js", "1;");
  // The build so far holds a font and a script but no index.html, and the error must name the
  // missing page.
  auto without_index = assetgen::scan_dist(dir.path());
  ASSERT_FALSE(without_index.has_value());
  EXPECT_NE(without_index.error().find("index.html"), std::string::npos) << without_index.error();

  testing::write_file(dir / "index.html", "<html></html>");
  testing::write_file(dir / "assets/index-x.js", "export {};");
  auto files = assetgen::scan_dist(dir.path());
  ASSERT_TRUE(files.has_value()) << files.error();
  std::vector<std::string> keys;
  for (const auto& f : *files) keys.push_back(f.key);
  // Keys come back sorted, each with a leading slash and forward slashes; theme-init.js's hash
  // leads the script hashes, and the other script's hash follows it.
  EXPECT_EQ(keys, (std::vector<std::string>{"/assets/fonts/a.woff2", "/assets/index-x.js", "/index.html",
                                            "/theme-init.js"}));
  EXPECT_EQ(assetgen::global_script_hashes(*files),
            (std::vector<std::string>{expected_hash("1;"), expected_hash("export {};")}));

  // A folder that does not exist is an error too.
  EXPECT_FALSE(assetgen::scan_dist(dir / "absent").has_value());
}

}  // namespace
}  // namespace mirvek::shell
