#include "common/inline_text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_read.h"

namespace mirvek {
namespace {

TEST(InlineText, KeepsEveryLengthWholeThroughCopiesMovesAndAssignments) {
  using Text = InlineText<8>;
  // Empty, inside, exactly at and past the in-place room, and far past it.
  const std::vector<std::string> texts{"", "abc", "12345678", "123456789", std::string(300, 'x') + "end"};
  for (const auto& a : texts) {
    const Text t(a);
    EXPECT_EQ(t.size(), a.size());
    EXPECT_EQ(t, a);
    EXPECT_EQ(std::string(t.c_str()), a);  // terminated

    Text copy(t);
    EXPECT_EQ(copy, a);
    Text moved(std::move(copy));
    EXPECT_EQ(moved, a);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from text is empty

    for (const auto& b : texts) {
      Text target(b);
      target = t;  // copy over every other length, in place or not
      EXPECT_EQ(target, a) << a.size() << " over " << b.size();
      Text source(b);
      target = std::move(source);
      EXPECT_EQ(target, b) << b.size() << " moved over " << a.size();
    }

    Text self(a);
    self = self.view().substr(self.size() / 2);  // a view into the text itself
    EXPECT_EQ(self, a.substr(a.size() / 2));
    const Text& alias = self;
    self = alias;
    EXPECT_EQ(self, a.substr(a.size() / 2));
  }
}

TEST(InlineText, ComparesPrintsAndSerializesAsItsText) {
  const InlineText<8> small("abc");
  const InlineText<8> big("abcdefghijk");
  const std::string s = "abc";
  EXPECT_TRUE(small == "abc");
  EXPECT_TRUE("abc" == small);
  EXPECT_TRUE(small == s);
  EXPECT_TRUE(s == small);
  EXPECT_TRUE(std::string_view("abc") == small);
  EXPECT_FALSE(small == big);
  EXPECT_TRUE(small < big);
  EXPECT_EQ(fmt::format("<{}>", big), "<abcdefghijk>");
  EXPECT_EQ(Json(big).get<std::string>(), "abcdefghijk");
  EXPECT_EQ(Json::object({{"id", small}}).dump(), R"({"id":"abc"})");
}

}  // namespace
}  // namespace mirvek
