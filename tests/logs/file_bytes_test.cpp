/*
 * Checks that quoted_path wraps a path in double quotes, escapes backslashes, double quotes and
 * control characters, leaves single quotes alone, and writes bytes that are not UTF-8 as the
 * replacement character.
 */
#include "logs/file_bytes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace mirvek::logs {
namespace {

TEST(QuotedPath, EscapesBackslashesQuotesAndControls) {
  struct Case {
    std::string_view path;
    std::string_view quoted;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"C:\\Logs\\a.log", "\"C:\\\\Logs\\\\a.log\""},
           {"/logs/it's.log", "\"/logs/it's.log\""},
           {"/logs/say \"hi\".log", "\"/logs/say \\\"hi\\\".log\""},
           {"/logs/a\nb\t.log", "\"/logs/a\\nb\\t.log\""},
           {"/logs/\x01.log", "\"/logs/\\u{1}.log\""},
           {"/logs/caff\xE8.log", "\"/logs/caff\xEF\xBF\xBD.log\""},
       }) {
    // Built from a std::string, so on POSIX the path keeps its raw bytes, including those that are
    // not UTF-8.
    EXPECT_EQ(quoted_path(std::filesystem::path(std::string(c.path))), c.quoted);
  }
}

}  // namespace
}  // namespace mirvek::logs
