#include "shell/csp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/asset_table.h"

namespace mirvek::shell {
namespace {

std::vector<std::string> directives(std::string_view policy) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto end = policy.find("; ", start);
    out.emplace_back(
        policy.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 2;
  }
}

TEST(ContentSecurityPolicy, EightDirectivesInOrderAndNothingElse) {
  EXPECT_EQ(kContentSecurityPolicy.size(), 246u);
  const std::vector<std::string> expected{
      "default-src 'self'",
      "connect-src 'self' ipc: http://ipc.localhost https://api.mirvek.it https://updates.mirvek.it",
      "img-src 'self' data:",
      "style-src 'self' 'unsafe-inline'",
      "font-src 'self' data:",
      "script-src 'self'",
      "object-src 'none'",
      "base-uri 'self'",
  };
  EXPECT_EQ(directives(kContentSecurityPolicy), expected);
}

TEST(ContentSecurityPolicy, HashesExtendOnlyTheirOwnDirective) {
  const CspHash hashes[] = {
      {HashKind::Script, "'sha256-A'"}, {HashKind::Script, "'sha256-B'"}, {HashKind::Style, "'sha256-C'"}};
  const auto got = directives(policy_with_hashes(kContentSecurityPolicy, hashes));
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[5], "script-src 'self' 'sha256-A' 'sha256-B'");
  EXPECT_EQ(got[3], "style-src 'self' 'unsafe-inline' 'sha256-C'");
  for (std::size_t i : {0u, 1u, 2u, 4u, 6u, 7u}) EXPECT_EQ(got[i], directives(kContentSecurityPolicy)[i]);
  EXPECT_EQ(policy_with_hashes(kContentSecurityPolicy, {}), kContentSecurityPolicy);
}

TEST(PolicyMetaTag, GoesFirstInTheHeadOfEveryPageShape) {
  const std::string meta =
      R"(<meta http-equiv="Content-Security-Policy" content="script-src &quot;x&quot; &amp; 'self'">)";
  const std::string policy = R"(script-src "x" & 'self')";
  struct Case {
    const char* html;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"<!doctype html><html><head><meta charset=\"UTF-8\"><title>t</title></head></html>",
       "<!doctype html><html><head>" + meta + "<meta charset=\"UTF-8\"><title>t</title></head></html>"},
      {"<HTML><HEAD lang=\"it\">\n<title>t</title></HEAD></HTML>",
       "<HTML><HEAD lang=\"it\">" + meta + "\n<title>t</title></HEAD></HTML>"},
      // a <header> is not the head, and a head inside a comment does not count
      {"<html><!-- <head> --><body><header>x</header></body></html>",
       "<html><head>" + meta + "</head><!-- <head> --><body><header>x</header></body></html>"},
      {"<!DOCTYPE html><body>x</body>", "<!DOCTYPE html><head>" + meta + "</head><body>x</body>"},
      {"plain", "<head>" + meta + "</head>plain"},
      {"", "<head>" + meta + "</head>"},
  };
  for (const auto& c : cases) EXPECT_EQ(inject_policy_meta(c.html, policy), c.expected) << c.html;
}

TEST(PolicyMetaTag, EmbeddedIndexPageCarriesTheExtendedPolicyFirst) {
  const AssetTable& table = embedded_assets();
  const AssetEntry* index = resolve_asset(table, "/");
  ASSERT_NE(index, nullptr);
  auto html = decompress_asset(*index);
  ASSERT_TRUE(html.has_value());
  const auto hashes = hashes_for(table, index->key);
  const std::string policy = policy_with_hashes(kContentSecurityPolicy, hashes);
  const std::string served = inject_policy_meta(*html, policy);
  const auto head = served.find("<head>");
  ASSERT_NE(head, std::string::npos);
  const std::string expected_meta = R"(<meta http-equiv="Content-Security-Policy" content=")";
  EXPECT_EQ(served.compare(head + 6, expected_meta.size(), expected_meta), 0) << served.substr(head, 200);
  std::string script_src = "script-src 'self'";
  for (const auto& h : hashes) script_src += " " + std::string(h.text);
  EXPECT_NE(served.find(script_src + ";"), std::string::npos) << served.substr(head, 600);
}

}  // namespace
}  // namespace mirvek::shell
