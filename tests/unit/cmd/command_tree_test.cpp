/*
 * Feeds argument lists to CommandTree::Parse and checks the returned ParsedLine together with the
 * text written to standard error. The table from installCommands() drives two tests in opposite
 * senses: one inserts the flags a command has, the other those it lacks. The remaining tests use
 * fixed lines for unknown commands, stray words, help and a missing value. Each line goes through
 * parse(), which builds a new tree, so no tree is used for two lines. A status of -1 is expected
 * for a line that parses and 1 for one that is refused.
 */
#include "cmd/command_tree.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/capture.h"
#include "host/output.h"

namespace orvex::cmd {
namespace {

using testutil::FdRedirect;
using testutil::TempDir;

// What each install command accepts besides -h, --config and --resume: flag ->
// configuration key, or "" for --dry-run.
struct CommandFlags {
  // The command words in order, without the program name: {"install", "k8s"}. Its size also bounds
  // the positions at which the tests insert a flag.
  std::vector<std::string> path;
  std::map<std::string, std::string> flags;
};

// A task's command takes install's key flags (but its task list) besides its own.
const std::vector<CommandFlags>& installCommands() {
  // Built once, on the first call; later calls return a reference to the same table, so callers
  // must copy an entry before changing it.
  static const std::vector<CommandFlags> table = [] {
    const std::map<std::string, std::string> install = {
        {"--hostname", "HOSTNAME"}, {"--k8s_vip", "K8S_VIP"}, {"--business_masters", "BUSINESS_MASTERS"}};
    std::vector<CommandFlags> t = {
        {{"install"}, {{"--mod", "MOD"}}},
        {{"install", "k8s"}, {{"--k8s_version", "K8S_VERSION"}, {"--business_nodes", "BUSINESS_NODES"}}},
        {{"install", "tavira"}, {{"--dry-run", ""}}},
        {{"install", "pemba"}, {{"--dry-run", ""}}},
        {{"install", "dunmo"}, {}},
        {{"install", "etcd"}, {}},
        {{"install", "varro"}, {}},
        {{"install", "irlo"}, {}},
        {{"install", "osmer"}, {}},
        {{"install", "mysql-cluster"}, {}},
        {{"install", "mysql"}, {}},
        {{"install", "nfs"}, {}},
        {{"install", "pipeline"}, {}},
        {{"install", "platform"}, {}},
    };
    // Adds the three shared flags to each row, so k8s ends with 2 + 3 = 5. insert() keeps an entry
    // that is already there, so a row could give one of these flags a key of its own.
    for (CommandFlags& c : t) c.flags.insert(install.begin(), install.end());
    return t;
  }();
  return table;
}

struct Parsed {
  ParsedLine line;
  std::string err;
};

// Parses one line with both output descriptors redirected into files of a temporary directory. The
// directory is declared outside the inner block, so it outlives the two redirections that write
// into it.
Parsed parse(const std::vector<std::string>& args) {
  TempDir dir;
  Parsed p;
  {
    FdRedirect out(1, dir / "out"), err(2, dir / "err");
    CommandTree tree;
    p.line = tree.Parse(args);
    // Standard error is put back before the captured text is read; standard output is captured too
    // but not looked at.
    err.restore();
    p.err = err.text();
  }
  return p;
}

// Puts single spaces between words and quotes nothing, so a value such as "v a=l" looks like two
// words in a failure message. For a command path the result is the name the messages print.
std::string joined(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
  return s;
}

// Without a newline find() gives npos and the whole text comes back, so empty output compares as
// an empty line and does not throw.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override { output::Init(false); }
};

// Every flag of every command means the same before, between and after the command
// words, as "--flag value" and as "--flag=value".
TEST_F(CommandLineTest, EveryFlagMeansTheSameWhereverItStands) {
  int cases = 0;
  for (const CommandFlags& c : installCommands()) {
    // A copy, because the shared table must not gain the two flags added below: the next test
    // relies on it holding just the flags that differ between commands.
    std::map<std::string, std::string> all = c.flags;
    // The "-" only has to be non-empty, which marks --config as taking a value. It is no
    // configuration key, and the keyFlags check below leaves --config out.
    all["--config"] = "-";
    all["--resume"] = "";
    for (const auto& [flag, key] : all) {
      const bool isBool = key.empty();
      std::vector<std::vector<std::string>> forms = {{flag}};
      // The value holds a space and a second "=", so "--k8s_vip=v a=l" must be split at the first
      // "=" only and the rest kept whole.
      if (!isBool) forms = {{flag, "v a=l"}, {flag + "=v a=l"}};
      for (const auto& form : forms) {
        // Runs up to and including the path's size: for "install k8s", 0 is before both words, 1
        // between them and 2 after them.
        for (size_t pos = 0; pos <= c.path.size(); ++pos) {
          std::vector<std::string> args = c.path;
          args.insert(args.begin() + static_cast<long>(pos), form.begin(), form.end());
          const Parsed p = parse(args);
          const std::string what = joined(args);
          ++cases;
          // Stops at the first refused line, since the fields compared below mean nothing without
          // a successful parse; the captured error text is shown with it.
          ASSERT_EQ(p.line.status, -1) << what << "\n" << p.err;
          EXPECT_EQ(p.line.command, "orvex-installer " + joined(c.path)) << what;
          if (isBool) {
            EXPECT_TRUE(flag == "--dry-run" ? p.line.dryRun : p.line.resume) << what;
          } else if (flag != "--config") {
            // Compares the whole map, so a key set by mistake beside the expected one fails as
            // well.
            EXPECT_EQ(p.line.keyFlags, (std::map<std::string, std::string>{{key, "v a=l"}})) << what;
          }
        }
      }
    }
  }
  // Guards against loops that run empty and pass. The first two rows alone exceed the bound:
  // install gives 5 value flags x 2 forms x 2 positions + 2 = 22, k8s gives 6 x 2 x 3 + 3 = 39,
  // together 61.
  EXPECT_GT(cases, 60);
}

// A flag that the selected command does not have ends the run, wherever it stands.
TEST_F(CommandLineTest, FlagsOfOtherCommandsAreUnknownWhereverTheyStand) {
  // Value flags take "=x", so that the value is no command word in any position.
  std::map<std::string, std::string> everyFlag = {{"--toggle", "--toggle"}, {"-t", "-t"}, {"--version", "--version"},
                                                  {"--bogus", "--bogus"}};
  for (const CommandFlags& c : installCommands()) {
    // Collects the flags of all rows under their bare names, since the error message is expected
    // to name the flag without its "=x".
    for (const auto& [flag, key] : c.flags) everyFlag[flag] = key.empty() ? flag : flag + "=x";
  }
  for (const CommandFlags& c : installCommands()) {
    for (const auto& [flag, written] : everyFlag) {
      // What is left is foreign to this command, even if a parent has it: --mod belongs to
      // install, yet "install --mod=x k8s" must be refused.
      if (c.flags.count(flag)) continue;
      // Starts at 1, so the flag follows at least the first command word.
      for (size_t pos = 1; pos <= c.path.size(); ++pos) {
        std::vector<std::string> args = c.path;
        args.insert(args.begin() + static_cast<long>(pos), written);
        const Parsed p = parse(args);
        EXPECT_EQ(p.line.status, 1) << joined(args);
        EXPECT_EQ(firstLine(p.err), "Error: unknown flag: " + flag) << joined(args);
        // The usage hint must name the full command even when the flag stands before its last
        // word, so the command has to be known before the flag is judged.
        EXPECT_NE(p.err.find("Run 'orvex-installer " + joined(c.path) + " --help' for usage.\n"), std::string::npos);
        EXPECT_NE(p.err.find("[E] unknown flag: " + flag + "\n"), std::string::npos);
      }
    }
  }
}

// The first word that fits no command is the one named: "extra" in "install extra tavira". In
// "install --dry-run tavria" the misspelt command is reported, not the flag that install itself
// lacks.
TEST_F(CommandLineTest, UnknownCommandsAreNamedWithNearMisses) {
  struct Case {
    std::vector<std::string> args;
    std::string first;
    std::vector<std::string> hints;
  } cases[] = {
      {{"instal"}, R"(Error: unknown command "instal" for "orvex-installer")", {"install"}},
      {{"install", "tavria"}, R"(Error: unknown command "tavria" for "orvex-installer install")", {"tavira"}},
      {{"install", "--dry-run", "tavria"}, R"(Error: unknown command "tavria" for "orvex-installer install")", {"tavira"}},
      {{"install", "mysq"}, R"(Error: unknown command "mysq" for "orvex-installer install")", {"mysql", "mysql-cluster"}},
      {{"install", "zzzzzzzz"}, R"(Error: unknown command "zzzzzzzz" for "orvex-installer install")", {}},
      {{"install", "extra", "tavira"}, R"(Error: unknown command "extra" for "orvex-installer install")", {}},
  };
  for (const Case& c : cases) {
    const Parsed p = parse(c.args);
    EXPECT_EQ(p.line.status, 1) << joined(c.args);
    EXPECT_EQ(firstLine(p.err), c.first);
    std::string hints;
    for (const auto& h : c.hints) hints += "\t" + h + "\n";
    // Hints must follow the heading directly and in the given order, one per line after a tab: for
    // "mysq", mysql comes before mysql-cluster.
    EXPECT_EQ(p.err.find("Did you mean this?\n" + hints) != std::string::npos, !c.hints.empty()) << p.err;
    // With no hints expected, the heading itself must be absent too.
    EXPECT_EQ(p.err.find("Did you mean this?") != std::string::npos, !c.hints.empty()) << p.err;
  }
}

// A word that no command takes ends the run, with the flags it may have meant:
// ignored, "install tavira dry-run" would install live.
TEST_F(CommandLineTest, StrayWordsEndTheRun) {
  // After "--" a word is a plain argument: "--bogus" is not reported as a flag, and "tavira" in
  // "install -- tavira" does not select a command, so the message names install alone.
  struct Case {
    std::vector<std::string> args;
    std::string first;
    std::vector<std::string> hints;
  } cases[] = {
      {{"install", "tavira", "dry-run"}, R"(Error: unknown argument "dry-run" for "orvex-installer install tavira")",
       {"--dry-run"}},
      {{"install", "tavira", "dryrun"}, R"(Error: unknown argument "dryrun" for "orvex-installer install tavira")",
       {"--dry-run"}},
      {{"install", "pemba", "extra"}, R"(Error: unknown argument "extra" for "orvex-installer install pemba")", {}},
      {{"install", "pemba", "tavira"}, R"(Error: unknown argument "tavira" for "orvex-installer install pemba")", {}},
      {{"install", "k8s", "--", "--bogus"}, R"(Error: unknown argument "--bogus" for "orvex-installer install k8s")",
       {}},
      {{"install", "mysql", "--", "resume"}, R"(Error: unknown argument "resume" for "orvex-installer install mysql")",
       {"--resume"}},
      {{"install", "--", "tavira"}, R"(Error: unknown argument "tavira" for "orvex-installer install")", {}},
      {{"check", "json"}, R"(Error: unknown argument "json" for "orvex-installer check")", {}},
      {{"check", "output"}, R"(Error: unknown argument "output" for "orvex-installer check")", {"--output"}},
      {{"--", "install"}, R"(Error: unknown argument "install" for "orvex-installer")", {}},
  };
  for (const Case& c : cases) {
    const Parsed p = parse(c.args);
    EXPECT_EQ(p.line.status, 1) << joined(c.args);
    EXPECT_EQ(firstLine(p.err), c.first) << p.err;
    std::string hints;
    for (const auto& h : c.hints) hints += "\t" + h + "\n";
    // The closing newline demands an empty line after the last hint, so a hint beyond the listed
    // ones fails the search.
    EXPECT_EQ(p.err.find("\nDid you mean this?\n" + hints + "\n") != std::string::npos, !c.hints.empty()) << p.err;
    EXPECT_EQ(p.err.find("Did you mean this?") != std::string::npos, !c.hints.empty()) << p.err;
    // Cuts the seven characters of "Error: " so that the same message can be looked for again as
    // an "[E]" line.
    const std::string first = c.first.substr(std::string("Error: ").size());
    EXPECT_NE(p.err.find("[E] " + first + "\n"), std::string::npos) << p.err;
  }
}

// help alone reads further words: the command to explain.
TEST_F(CommandLineTest, HelpReadsItsWords) {
  const Parsed p = parse({"help", "install", "tavira"});
  EXPECT_EQ(p.line.status, -1) << p.err;
}

// The flag is the last word, so no following word could serve as its value.
TEST_F(CommandLineTest, AValueFlagWithoutItsValue) {
  const Parsed p = parse({"install", "--k8s_vip"});
  EXPECT_EQ(p.line.status, 1);
  EXPECT_EQ(firstLine(p.err), "Error: flag needs an argument: --k8s_vip");
}

}  // namespace
}  // namespace orvex::cmd
