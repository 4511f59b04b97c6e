/*
 * Checks shell quoting twice: against the exact text expected, and by having bash read the quoted
 * words back. The second check covers what the first cannot, namely that bash agrees with the
 * quoting.
 */
#include "host/quoting.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "host/context.h"
#include "host/shell.h"
#include "testutil.h"

namespace orvex::ostool {
namespace {

namespace fs = std::filesystem;

TEST(ShellQuoteTest, PlainValuesStayAsTheyAre) {
  // An empty value stays empty and is not turned into '', so on a command line it yields no word.
  for (const char* v : {"", "abc", "ABC_xyz-09", "user@host:/var/lib,x=y+1%", "-rf", "a.b/c"}) {
    EXPECT_EQ(ShellQuote(v), v) << v;
  }
}

TEST(ShellQuoteTest, OtherValuesGetSingleQuotes) {
  struct Case {
    // A single quote cannot be escaped inside single quotes, so the quoting closes, adds \' and
    // opens again: it's becomes 'it'\''s'.
    std::string in, out;
  } cases[] = {
      {"a b", "'a b'"},
      {"pa$$ word", "'pa$$ word'"},
      {"it's", "'it'\\''s'"},
      {"'", "''\\'''"},
      {"back\\slash", "'back\\slash'"},
      {"new\nline", "'new\nline'"},
      {"~", "'~'"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShellQuote(c.in), c.out) << c.in;
}

// Whatever the value, bash must see exactly that one word and run nothing of it.
TEST(ShellQuoteTest, RoundTripsThroughBash) {
  const testutil::TempDir tmp("quote");
  const fs::path& dir = tmp.path();
  const std::string values[] = {
      "",           "plain",        "pa$$ word",     "it's",      "\"double\"", "back\\slash",
      "new\nline",  "$(touch x)",   "`touch x`",     "; touch x", "x && touch x",
      "tab\there",  "*",            "~",             "'",         "''",         "a'b'c",
      "!!",         "$HOME",        "${IFS}",        "-n",        "\\",         "end\\",
      "\xc3\xbcml", "trailing\n\n", "semi;colon|pipe>redir<in",
  };
  for (const auto& v : values) {
    // Bash works in the empty directory, so a "touch x" that got loose would leave a file for the
    // last check to find.
    std::string cmd = "cd " + ShellQuote(dir.string()) + " && printf %s " + ShellQuote(v);
    StringResult r = BashString(Context::Background(), cmd);
    EXPECT_EQ(r.code, 0) << v;
    EXPECT_EQ(r.out, v);
    EXPECT_EQ(r.errOut, "") << v;
  }
  EXPECT_TRUE(fs::is_empty(dir)) << "a value was run as a command";
}

}  // namespace
}  // namespace orvex::ostool
