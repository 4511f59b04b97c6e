/*
 * Checks the form in which a value is written at its placeholder, or its refusal, without the
 * renderer around it. A table of cases gives the placer the text before a placeholder, then a
 * value, and compares the exact result or parts of the refusal. Two further tests check that
 * cutting the text into pieces does not change the spot found, and that yaml-cpp reads placed
 * values back unchanged. A placer carries state from the text it has followed, so each case, piece
 * size and value starts with a new one.
 */
#include "deploy/value_placer.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "deploy/placed_yaml.h"

namespace orvex::common {
namespace {

TEST(SyntaxOf, FollowsTheFileName) {
  EXPECT_EQ(SyntaxOf("/p/data/sql/auth.sql"), Syntax::Sql);
  EXPECT_EQ(SyntaxOf("/p/data/yaml/db.yml"), Syntax::Yaml);
  EXPECT_EQ(SyntaxOf("etcd-cluster.yaml"), Syntax::Yaml);
  // JSON is filled in under the YAML rules, so a value inside its double quotes gets backslash
  // escapes.
  EXPECT_EQ(SyntaxOf("config.json"), Syntax::Yaml);
  EXPECT_EQ(SyntaxOf("notes.txt"), Syntax::Text);
  // Only an extension counts: a file named just "sql" is plain text, and values enter it
  // unescaped.
  EXPECT_EQ(SyntaxOf("sql"), Syntax::Text);
}

// One row of the tables below. Text and value are std::string, not const char*, so that a value
// can hold a NUL byte, as "a\0b" built with length 3 does.
struct PlaceCase {
  const char* name;
  Syntax syntax;
  std::string before;  // the file's text up to the placeholder
  std::string value;
  std::optional<std::string> placed;  // none: refused
  const char* reason = "";            // part of the refusal
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PlaceCase.
void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

// Shared by the Sql, Yaml and Text tables. Their prefixes keep test names apart, so InertAnywhere
// may appear in two tables, but a name must be unique within its own.
class Place : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(Place, GivesTheFormThatReadsBackAsTheValueOrRefuses) {
  const PlaceCase& c = GetParam();
  // As the renderer calls it: the text written so far, then the template's piece
  // up to the placeholder.
  ValuePlacer placer(c.syntax);
  placer.Follow(c.before.data(), c.before.size());
  // No row expects this text, so a Place that reports success without writing its output fails the
  // comparison.
  std::string out = "untouched";
  Error err = placer.Place("KEY", c.value, c.before, &out);
  if (c.placed) {
    ASSERT_FALSE(err) << err;
    EXPECT_EQ(out, *c.placed);
  } else {
    ASSERT_TRUE(err) << "placed as: " << out;
    EXPECT_NE(err.message().find("KEY cannot be filled in: {{KEY}} stands "), std::string::npos) << err;
    EXPECT_NE(err.message().find(c.reason), std::string::npos) << err;
    // Values can be passwords, so the message must not quote them. A refused row therefore needs a
    // value that does not occur in the fixed wording: a lone "a" would fail here, since "cannot"
    // contains it.
    EXPECT_EQ(err.message().find(c.value), std::string::npos) << "the refusal shows the value: " << err;
  }
}

const std::string kSqlInjection = "x'); DROP DATABASE d; -- ";
// Doubling the quote alone would give a\'' where the backslash takes the first quote and the
// second ends the string. The backslash has to be doubled too, giving a\\'' instead.
const std::string kSqlEscapedQuote = "a\\'); DROP DATABASE d; -- ";

INSTANTIATE_TEST_SUITE_P(
    Sql, Place,
    ::testing::Values(
        PlaceCase{"InertAnywhere", Syntax::Sql, "SELECT ", "tavira_auth.v1", "tavira_auth.v1"},
        PlaceCase{"QuoteInAString", Syntax::Sql, "VALUES ('", kSqlInjection, "x''); DROP DATABASE d; -- "},
        PlaceCase{"BackslashBeforeAQuote", Syntax::Sql, "VALUES ('", kSqlEscapedQuote,
                  "a\\\\''); DROP DATABASE d; -- "},
        PlaceCase{"DoubleQuotedString", Syntax::Sql, "SET @a = \"", "say \"hi\"\\", "say \"\"hi\"\"\\\\"},
        PlaceCase{"QuotedNameKeepsItsBackslash", Syntax::Sql, "USE `", "a`b\\c", "a``b\\c"},
        PlaceCase{"NulInAString", Syntax::Sql, "VALUES ('", std::string("a\0b", 3), std::nullopt, "NUL"},
        PlaceCase{"ControlInAName", Syntax::Sql, "USE `", "a\nb", std::nullopt, "quoted name"},
        PlaceCase{"OutsideAString", Syntax::Sql, "SELECT * FROM t WHERE id = ", "1 OR 1=1", std::nullopt,
                  "outside any quoted string"},
        PlaceCase{"JustAfterAClosedString", Syntax::Sql, "VALUES ('a'", ", 'b'", std::nullopt,
                  "outside any quoted string"},
        PlaceCase{"DoubledQuoteKeepsTheStringOpen", Syntax::Sql, "VALUES ('it''s ", "a'b", "a''b"},
        PlaceCase{"EscapedQuoteKeepsTheStringOpen", Syntax::Sql, "VALUES ('it\\'s ", "a'b", "a''b"},
        PlaceCase{"StringAcrossLines", Syntax::Sql, "VALUES ('line one\nline two ", "a'b", "a''b"},
        PlaceCase{"JustAfterABackslash", Syntax::Sql, "VALUES ('a\\", "x'", std::nullopt, "backslash"},
        PlaceCase{"QuoteInALineCommentOpensNothing", Syntax::Sql, "-- it's\n# don't\nVALUES ('", "a'b", "a''b"},
        PlaceCase{"DashesWithoutABlankAreNoComment", Syntax::Sql, "SELECT 1--x, '", "a'b", "a''b"},
        PlaceCase{"InALineComment", Syntax::Sql, "-- for ", "x'y", "x'y"},
        PlaceCase{"LineBreakEndsTheComment", Syntax::Sql, "-- for ", "x\nDROP DATABASE d;", std::nullopt,
                  "in a comment, which a line break would end"},
        PlaceCase{"InABlockComment", Syntax::Sql, "/* for ", "x'y", "x'y"},
        PlaceCase{"BlockCommentCannotBeClosed", Syntax::Sql, "/* for ", "x */ DROP DATABASE d; /*", std::nullopt,
                  "'*' or '/'"},
        PlaceCase{"AfterABlockCommentIsCode", Syntax::Sql, "/* it's */ SELECT ", "a b", std::nullopt,
                  "outside any quoted string"},
        PlaceCase{"ExecutableCommentIsCode", Syntax::Sql, "/*!40101 SET NAMES ", "utf8 */; DROP", std::nullopt,
                  "outside any quoted string"},
        PlaceCase{"JustAfterACommentOpens", Syntax::Sql, "SELECT 1 /*", "! DROP", std::nullopt, "\"/*\""}),
    [](const auto& info) { return std::string(info.param.name); });

// The spot comes from the current line alone, so a quote left open on an earlier line has no
// effect. With 70 KiB before the placeholder the spot is given up: "a-b" still goes in, a"b does
// not, and the next line starts afresh. The Unicode literals are split because b, c and d are hex
// digits that the preceding \x escape would otherwise absorb.
INSTANTIATE_TEST_SUITE_P(
    Yaml, Place,
    ::testing::Values(
        PlaceCase{"InertAnywhere", Syntax::Yaml, "image: ", "registry:5000/a/b-c_d:1.3@x+y=z~%",
                  "registry:5000/a/b-c_d:1.3@x+y=z~%"},
        PlaceCase{"DoubleQuoted", Syntax::Yaml, "  password: \"", "r\"e\\;#x", "r\\\"e\\\\;#x"},
        PlaceCase{"DoubleQuotedBreaksAndControls", Syntax::Yaml, "v: \"", "a\nb\tc\rd\x01\x7f",
                  "a\\nb\\tc\\rd\\u0001\\u007F"},
        PlaceCase{"DoubleQuotedUnicodeBreaks", Syntax::Yaml, "v: \"", "a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9" "d\xC3\xA9",
                  "a\\u0085b\\u2028c\\u2029d\xC3\xA9"},
        PlaceCase{"JsonStringInABlockScalar", Syntax::Yaml, "    {\"paths\": [\"", "/data/\"x\"", "/data/\\\"x\\\""},
        PlaceCase{"ApostropheInAWordOpensNothing", Syntax::Yaml, "# it's\nmsg: it's \"", "a\"b", std::nullopt,
                  "unquoted"},
        PlaceCase{"ApostropheInAWordThenAQuotedValue", Syntax::Yaml, "v: [it's, \"", "a\"b", "a\\\"b"},
        PlaceCase{"SingleQuoted", Syntax::Yaml, "v: '", "it's \"x\" \\n", "it''s \"x\" \\n"},
        PlaceCase{"SingleQuotedLineBreak", Syntax::Yaml, "v: '", "a\n  b: c", std::nullopt, "single-quoted"},
        PlaceCase{"DoubledQuoteKeepsTheStringOpen", Syntax::Yaml, "v: 'it''s ", "a'b", "a''b"},
        PlaceCase{"PlainWithBlanks", Syntax::Yaml, "name: ", "My Cluster 1", "My Cluster 1"},
        PlaceCase{"PlainMapping", Syntax::Yaml, "name: ", "a: b", std::nullopt, "unquoted"},
        PlaceCase{"PlainComment", Syntax::Yaml, "name: ", "a #b", std::nullopt, "unquoted"},
        PlaceCase{"PlainLineBreak", Syntax::Yaml, "name: ", "a\n  privileged: true", std::nullopt, "unquoted"},
        PlaceCase{"PlainFlow", Syntax::Yaml, "args: [", "a, b", std::nullopt, "unquoted"},
        PlaceCase{"PlainQuote", Syntax::Yaml, "name: ", "\"x\"", std::nullopt, "unquoted"},
        PlaceCase{"PlainTrimmedBlank", Syntax::Yaml, "name: ", "trailing ", std::nullopt, "no blank at either end"},
        PlaceCase{"PlainSequenceEntry", Syntax::Yaml, "name: ", "- a", std::nullopt, "unquoted"},
        PlaceCase{"AfterAClosedString", Syntax::Yaml, "v: \"a\" ", "#x", std::nullopt, "unquoted"},
        PlaceCase{"EarlierLineLeftOpenCountsForNothing", Syntax::Yaml, "v: \"open\nw: ", "a\"b", std::nullopt,
                  "unquoted"},
        PlaceCase{"InAComment", Syntax::Yaml, "# built for ", "a \"b\" 'c' #d", "a \"b\" 'c' #d"},
        PlaceCase{"CommentLineBreak", Syntax::Yaml, "# built for ", "a\nb: c", std::nullopt, "comment"},
        PlaceCase{"HashInAWordIsNoComment", Syntax::Yaml, "v: a#", "b: c", std::nullopt, "unquoted"},
        PlaceCase{"JustAfterABackslash", Syntax::Yaml, "v: \"a\\", "\"", std::nullopt, "backslash"},
        PlaceCase{"LongLine", Syntax::Yaml, "v: \"" + std::string(70 << 10, 'x'), "a\"b", std::nullopt,
                  "line over 64 KiB"},
        PlaceCase{"LongLineInert", Syntax::Yaml, "v: \"" + std::string(70 << 10, 'x'), "a-b", "a-b"},
        PlaceCase{"LongLineThenANewOne", Syntax::Yaml, std::string(70 << 10, 'x') + "\nv: \"", "a\"b", "a\\\"b"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Text, Place,
                         ::testing::Values(PlaceCase{"AsItIs", Syntax::Text, "v: ", "a'\"\n#", "a'\"\n#"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The same text read in pieces of any size gives the same spot: the renderer
// hands SQL over between placeholders, and YAML lines run across its reads.
TEST(ValuePlacer, ReadingInPiecesIsReadingAtOnce) {
  // Ends inside a single-quoted string, provided the apostrophes in both comments, the doubled
  // quotes and the escaped one are read correctly. Steps of one byte cut each two-character mark
  // in half.
  const std::string sql = "-- it's\nINSERT INTO t VALUES ('a''b', \"c\\\"d\", `e``f`) /* g' */; SELECT '";
  const std::string yaml = "a: it's\n# don't\nb: [\"x\\\"y\", 'z''w', \"";
  for (const auto& [syntax, text] : {std::pair{Syntax::Sql, sql}, std::pair{Syntax::Yaml, yaml}}) {
    ValuePlacer whole(syntax);
    whole.Follow(text.data(), text.size());
    const ValuePlacer::Spot want = whole.Where(text);
    EXPECT_EQ(want, syntax == Syntax::Sql ? ValuePlacer::Spot::Single : ValuePlacer::Spot::Double);
    for (size_t step = 1; step <= 5; ++step) {
      ValuePlacer pieces(syntax);
      size_t i = 0;
      // The strict comparison keeps the last piece non-empty: 10 bytes in steps of 5 give one
      // ended piece and a final one of 5.
      for (; i + step < text.size(); i += step) {
        pieces.Follow(text.data() + i, step);
        // Ends a piece that was already followed, so that an unfinished line carries over. The
        // final piece is not ended, because Where receives it directly.
        pieces.EndPiece(text.data() + i, step);
      }
      pieces.Follow(text.data() + i, text.size() - i);
      EXPECT_EQ(pieces.Where(std::string_view(text).substr(i)), want) << "pieces of " << step;
    }
    std::string out;
    ASSERT_FALSE(whole.Place("K", "q'\"", text, &out));
    // Only the quote that delimits the spot is changed: SQL doubles the apostrophe and leaves the
    // double quote, YAML does the reverse with a backslash.
    EXPECT_EQ(out, syntax == Syntax::Sql ? "q''\"" : "q'\\\"");
  }
}

// An independent YAML parser reads every placed value back exactly, in each kind
// of spot a manifest or values file puts one; what cannot be placed is refused,
// never written in a form that reads otherwise.
TEST(ValuePlacer, YamlReadsEveryPlacedValueBackExactly) {
  const std::vector<std::string> values = {
      "plain",        "pa$$ w'o\"rd;$(id)", "back\\slash\\", "tab\tand\nbreak\r\n", "x: y",
      "# not a note", "[a, b]",            "{a: b}",        "- item",              "&anchor *alias !tag",
      "  padded  ",   "\x01\x1f\x7f",       "caf\xC3\xA9",  "nel\xC2\x85ls\xE2\x80\xA8", "'quoted'",
      "\"dq\"",       "%TAG ! x",           "@at",           "`tick`",              "",
      "~",            "a:",                "-",             "key: {{V}}",          "r: injected\nq",
  };
  // Counted separately because CheckPlacedYaml returns an empty string for a refusal as well as
  // for an exact reading. With 25 values in 8 shapes, more than 100 of the 200 pairs must be
  // placed.
  size_t placed = 0;
  for (const testing::YamlShape& shape : testing::YamlShapes()) {
    for (const std::string& value : values) {
      EXPECT_EQ(testing::CheckPlacedYaml(shape, value), "") << "in \"" << shape.before << "\"";
      ValuePlacer placer(Syntax::Yaml);
      std::string out;
      placed += placer.Place("V", value, shape.before, &out) ? 0 : 1;
    }
  }
  // Most of them go in somewhere: a check that refused everything would pass above.
  EXPECT_GT(placed, values.size() * testing::YamlShapes().size() / 2);
}

}  // namespace
}  // namespace orvex::common
