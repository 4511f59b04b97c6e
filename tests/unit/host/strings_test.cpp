/*
 * Pins the string helpers to exact results, edge cases such as empty input and non-ASCII bytes
 * included.
 */
#include "host/strings.h"

#include <gtest/gtest.h>

namespace orvex::ostool {
namespace {

TEST(StringsTest, SplitCommaKeepsEveryPiece) {
  EXPECT_EQ(SplitComma("a,b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(SplitComma(" a , b"), (std::vector<std::string>{" a ", " b"}));
  // Pieces number one more than the commas, so two commas give three empty pieces and an empty
  // input gives one, not an empty vector.
  EXPECT_EQ(SplitComma(",,"), (std::vector<std::string>{"", "", ""}));
  EXPECT_EQ(SplitComma(""), (std::vector<std::string>{""}));
}

TEST(StringsTest, AsciiCaseLeavesOtherBytes) {
  EXPECT_EQ(AsciiLower("K8S_Vip-漢"), "k8s_vip-漢");
  EXPECT_EQ(AsciiUpper("k8s_vip-漢"), "K8S_VIP-漢");
}

TEST(StringsTest, EditDistance) {
  struct Case {
    const char* a;
    const char* b;
    size_t d;
  } cases[] = {{"", "", 0},        {"tavira", "tavira", 0}, {"tavria", "tavira", 2}, {"tavir", "tavira", 1},
               {"", "abc", 3},     {"kitten", "sitting", 3}, {"harbor", "harbr", 1}};
  // Swapping two neighbouring letters costs 2, as in tavria and tavira: there is no single-step
  // transposition.
  for (const Case& c : cases) {
    EXPECT_EQ(EditDistance(c.a, c.b), c.d) << c.a << " / " << c.b;
    EXPECT_EQ(EditDistance(c.b, c.a), c.d) << "symmetric";
  }
}

TEST(StringsTest, SuggestionsAreNearOrPrefixedNearestFirst) {
  const std::vector<std::string> names{"mysql", "mysql-cluster", "nfs", "nfs-storageclass", "tavira"};
  // "mysq" is one edit from "mysql" but nine from "mysql-cluster", which qualifies as a prefix
  // match and so comes second.
  EXPECT_EQ(Suggestions("mysq", names), (std::vector<std::string>{"mysql", "mysql-cluster"}));
  EXPECT_EQ(Suggestions("tavria", names), (std::vector<std::string>{"tavira"}));
  EXPECT_EQ(Suggestions("nfs", names), (std::vector<std::string>{"nfs-storageclass"})) << "never itself";
  EXPECT_TRUE(Suggestions("zzzzzz", names).empty());
  // An empty string is a prefix of every name, yet must suggest none.
  EXPECT_TRUE(Suggestions("", names).empty());
}

}  // namespace
}  // namespace orvex::ostool
