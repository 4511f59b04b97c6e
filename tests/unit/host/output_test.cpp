/*
 * Checks the tagged message printers against exact bytes, then argument joining and the choice of
 * colour. The printer tests share one colour switch, set through Init, so the fixture turns it on
 * before and after each of them. Expected text is put together here from the escape byte and
 * literal codes, so a changed code shows up as a mismatch. The colour tests pass their whole input
 * as arguments and need no fixture.
 */
#include "host/output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvex::output {
namespace {

const std::string E = "\x1b";

// The line ending is left out on purpose: the printers put it after the final reset code, so
// callers append "\n" outside the coloured part.
std::string infoLine(const std::string& text) {
  return E + "[1;42;32m[I]" + E + "[0m " + E + "[0;40;32m" + text + E + "[0m";
}

class OutputTest : public ::testing::Test {
 protected:
  void SetUp() override { Init(true); }
  // NoColorKeepsTagsOnly switches colour off; without this the setting would leak into later
  // tests.
  void TearDown() override { Init(true); }
};

TEST_F(OutputTest, TagsAreBuiltFromTheEscapeCharacter) {
  EXPECT_EQ(headerInfo(), E + "[1;42;32m[I]" + E + "[0m");
  EXPECT_EQ(headerWarn(), E + "[5;40;33m[W]" + E + "[0m");
  EXPECT_EQ(headerError(), E + "[5;43;31m[E]" + E + "[0m");
}

TEST_F(OutputTest, WrapperKeepsLineStructure) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Each non-empty line gets its own tag and reset, while empty lines pass through bare. "\r\n"
  // shrinks to "\n", and a missing final line ending is not added.
  const std::vector<Case> cases = {
      {"k8s is installed\n", infoLine("k8s is installed") + "\n"},
      {"a\r\nb", infoLine("a") + "\n" + infoLine("b")},
      {"\n\nx", "\n\n" + infoLine("x")},
      {"no end", infoLine("no end")},
      {"", ""},
      {"\r\n", "\n"},
      {"one\n\ntwo\n", infoLine("one") + "\n\n" + infoLine("two") + "\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wrapper(headerInfo(), kBodyInfo, c.in), c.want) << "input: " << c.in;
  }
}

TEST_F(OutputTest, StreamsAndLineEnds) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Infof("%s is installed\n", std::string("k8s"));
  Infoln("Read installer configs:");
  Errorln(Error("boom"));
  // With no arguments only a line ending comes out, without a tag: it is the second "\n" closing
  // the expected stdout.
  Infoln();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, infoLine("k8s is installed") + "\n" + infoLine("Read installer configs:") + "\n\n");
  EXPECT_EQ(err, E + "[5;43;31m[E]" + E + "[0m " + E + "[0;40;31mboom" + E + "[0m\n");
}

TEST_F(OutputTest, NoColorKeepsTagsOnly) {
  Init(false);
  testing::internal::CaptureStdout();
  Warnf("%s checked failed: %s\n", "harbor", Error("not enabled"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[W] harbor checked failed: not enabled\n");
}

// An Error counts as a non-text, so two errors are parted by a blank but "err:" and an error are
// not.
TEST(JoinTest, BlankOnlyBetweenTwoNonTexts) {
  EXPECT_EQ(Join("Using config file:", std::string("/root/.orvex.yaml")), "Using config file:/root/.orvex.yaml");
  EXPECT_EQ(Join("KEY", "=", "value"), "KEY=value");
  EXPECT_EQ(Join("code:", 1), "code:1");
  EXPECT_EQ(Join(1, 2), "1 2");
  EXPECT_EQ(Join(1, "a", 2), "1a2");
  EXPECT_EQ(Join(Error("x"), Error("y")), "x y");
  EXPECT_EQ(Join("err:", Error("y")), "err:y");
  EXPECT_EQ(Join(), "");
}

TEST(Color, FlagThenEnvironmentThenTerminal) {
  struct Case {
    ColorFlag flag;
    bool noColor, force, terminal, want;
  };
  // Never and Always override the other inputs. Under Auto, colour needs force or a terminal, and
  // noColor beats both.
  const Case cases[] = {
      {ColorFlag::Unset, false, false, false, true},  // as the tags always were
      {ColorFlag::Unset, true, false, true, false},
      {ColorFlag::Unset, true, true, true, false},
      {ColorFlag::Never, false, true, true, false},
      {ColorFlag::Always, true, false, false, true},
      {ColorFlag::Auto, false, false, true, true},
      {ColorFlag::Auto, false, false, false, false},
      {ColorFlag::Auto, false, true, false, true},
      {ColorFlag::Auto, true, true, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ColorOn(c.flag, c.noColor, c.force, c.terminal), c.want)
        << static_cast<int>(c.flag) << c.noColor << c.force << c.terminal;
  }
}

TEST(Color, FlagIsFoundBeforeTheEndOfFlags) {
  struct Case {
    std::vector<const char*> argv;
    ColorFlag want;
  };
  const std::vector<Case> cases = {
      {{"p"}, ColorFlag::Unset},
      {{"p", "install", "--color=never"}, ColorFlag::Never},
      {{"p", "--color", "always", "install"}, ColorFlag::Always},
      {{"p", "--color=auto", "--color=never"}, ColorFlag::Never},  // the last one counts
      {{"p", "--color=pink"}, ColorFlag::Unset},                    // the parser says why
      {{"p", "--color"}, ColorFlag::Unset},
      {{"p", "--", "--color=never"}, ColorFlag::Unset},
  };
  for (const Case& c : cases) {
    // The vector has no null entry at its end, so the count alone bounds the search, also when
    // "--color" comes last without a value.
    EXPECT_EQ(FindColorFlag(static_cast<int>(c.argv.size()), c.argv.data()), c.want) << c.argv.size();
  }
}

}  // namespace
}  // namespace orvex::output
