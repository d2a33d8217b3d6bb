#include "common/json_tree.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "common/json_read.h"

namespace mirvek {
namespace {

// The library's own message for text it refuses, after its tag and its position
// ("[json.exception.parse_error.101] parse error at line 2, column 3: ").
std::string library_message(std::string_view text) {
  try {
    const Json value = Json::parse(text);
    return "no error: " + value.dump();
  } catch (const Json::parse_error& e) {
    const std::string_view what = e.what();
    return std::string(what.substr(what.find(": ", what.find("column ")) + 2));
  }
}

// Text that is not JSON fails with the library's message alone, wherever the fault lies: on the
// first line, after line feeds, right after a number (which the reader reads one byte past, and
// after which it names column 0 when that byte was a line feed), in a string, or at the end of the text.
TEST(JsonTree, SyntaxErrorsGiveTheLibrarysMessageWithoutItsTagOrPosition) {
  for (const std::string_view text : {"",
                                      "x",
                                      "{",
                                      "[1,]",
                                      "{\"a\" 1}",
                                      "[1\n,\n2\nx]",
                                      "[12\nx]",
                                      "[1\n\n",
                                      "\"ab\ncd\"",
                                      "{\"a\":tru}",
                                      "[-]",
                                      "\n\n  @",
                                      "[\"\\u12\"]",
                                      "\r\n[1,\r\n}",
                                      "{\n  \"a\": 12\n\"b\": 2}",
                                      "{\r\n\"a\": 1.5\r\n\"b\": 2\r\n}",
                                      "{\n\"a\": \"s\"\n\"b\": 2}",
                                      "{\n  \"a\": 1,\n  \"b\": 2 3\n}",
                                      "[1 2\n]",
                                      "{\"a\" 1\r\n}",
                                      "[1, 2\n3\n]",
                                      "{\"a\": 1\n\n"}) {
    const auto node = parse_json_node(text, 8);
    ASSERT_FALSE(node.has_value()) << text;
    EXPECT_EQ(node.error().text, library_message(text)) << text;
    EXPECT_FALSE(node.error().text.starts_with("[json.exception")) << text;
  }
}

}  // namespace
}  // namespace mirvek
