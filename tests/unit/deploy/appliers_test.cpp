/*
 * Exercises the functions that render YAML, SQL and chart value templates and hand the resulting
 * kubectl, helm and copy steps to a command runner, either live or in a dry run that records
 * cluster commands in a script. The first half checks command prefixes and the dry-run script
 * through its own object: exact bytes, file mode, closing line and failures. The second half
 * replaces kubectl, helm and the pod's mysql with bash fakes that log what they receive, then
 * compares those logs with the expected calls. A global runner pointer links the two modes:
 * DryRunScope swaps it, and runWith reads it whenever a run is built, so a scope must be alive
 * before the applier is called.
 */
#include "deploy/appliers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <ostream>

#include "core/taskrunner.h"
#include "deploy/command_runners.h"
#include "deploy/image.h"
#include "host/output.h"
#include "host/pathtool.h"
#include "map_config.h"
#include "test_run.h"
#include "testutil.h"

namespace orvex::common {
namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;
// How the pod's shell hands the password line to the client.
const std::string kPodMysql = "IFS= read -r MYSQL_PWD && export MYSQL_PWD && exec mysql ";
using testutil::MapConfig;

// The runner the appliers under test hand their steps to: the live one, but
// while a DryRunScope is alive, a dry run's of its own.
LiveRunner liveRunner;
// Read by runWith when a run is built. A TestRun made before a DryRunScope begins keeps the runner
// it was given, which is why the tests call runWith inside the lambda that runs the applier.
taskrunner::CommandRunner* commands = &liveRunner;

// Each scope owns a fresh DryRunner, so its command count starts at zero. The destructor goes back
// to the live runner rather than to whatever was set before, so scopes must not be nested. Copying
// is deleted because the copy's destructor would reset the pointer while the original is still in
// use.
class DryRunScope {
 public:
  DryRunScope() { commands = &runner_; }
  ~DryRunScope() { commands = &liveRunner; }
  DryRunScope(const DryRunScope&) = delete;
  DryRunScope& operator=(const DryRunScope&) = delete;

 private:
  // Must live as long as the scope, since the global pointer refers to it.
  DryRunner runner_;
};

const ostool::Context bg = ostool::Context::Background();

// A run of the appliers under test: the current runner, no configuration of its
// own, and the package's kubectl unless one is named.
MapConfig noConfig;
// The prefix carries its own trailing blank. Joined with a command that brings another, it gives
// the two blanks seen in expected lines such as "/usr/local/bin/kubectl  apply -f ".
testutil::TestRun runWith(std::string kubectl = "/usr/local/bin/kubectl ") {
  return testutil::TestRun(noConfig, *commands, std::move(kubectl));
}

// A final newline adds no extra element, while empty lines in between are kept: "a\n\nb\n" gives
// {"a", "", "b"}.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The dry-run script's text after its four opening comment lines.
std::string commandsOf(const std::string& script) {
  std::string text = testutil::ReadFile(script);
  size_t at = 0;
  // Stops after four lines even when the next one begins with '#', so a recorded command that
  // looks like a comment stays in the result. It also stops early at a line that is not a comment.
  for (int i = 0; i < 4 && at < text.size() && text[at] == '#'; ++i) at = text.find('\n', at) + 1;
  return text.substr(at);
}

// The script's commands, one a line.
std::vector<std::string> commandLines(const std::string& script) { return lines(commandsOf(script)); }

// When stat fails the result has all bits set, which no value masked with 0777 can equal, so a
// missing file fails a mode comparison instead of passing as mode 0.
unsigned modeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : ~0u;
}

// ---------------------------------------------------------------------------
// Pure parts: nothing is run.

struct KubeCase {
  const char* name;
  ConfigMap env;
  // The full prefix including its trailing blank, since callers append the subcommand directly.
  std::string want;
};

// Named, not dumped byte by byte, in test listings and failures.
void PrintTo(const KubeCase& c, std::ostream* os) { *os << c.name; }

class KubeCmdFrom : public ::testing::TestWithParam<KubeCase> {};

// The expected values show that an empty KUBECONFIG counts as unset and selects the absolute path,
// while a set one selects a bare "kubectl" that is looked up through PATH.
TEST_P(KubeCmdFrom, PrefixFollowsKubeconfig) { EXPECT_EQ(KubeCmdFor(MapConfig(GetParam().env)), GetParam().want); }

// The last case covers quoting: a path with a blank and an apostrophe is put in single quotes, and
// the apostrophe becomes '\'' so that a shell reads back exactly /srv/my kube/it's. The case names
// become part of the test names, so they must be plain alphanumeric words.
INSTANTIATE_TEST_SUITE_P(
    Kubeconfig, KubeCmdFrom,
    ::testing::Values(KubeCase{"Unset", {}, "/usr/local/bin/kubectl "},
                      KubeCase{"Empty", {{"KUBECONFIG", ""}}, "/usr/local/bin/kubectl "},
                      KubeCase{"Path", {{"KUBECONFIG", "/root/.kube/config"}}, "kubectl --kubeconfig=/root/.kube/config "},
                      KubeCase{"PathWithBlank", {{"KUBECONFIG", "/srv/my kube/it's"}},
                               "kubectl --kubeconfig='/srv/my kube/it'\\''s' "}),
    [](const auto& info) { return std::string(info.param.name); });

// The script goes into a scratch directory of the test's own.
class DryRunRecord : public ::testing::Test {
 protected:
  testutil::ScopedScratch scratch_;
  // Declared after scratch_, so it is built once the scratch directory is in place and destroyed
  // before that directory goes.
  DryRunScript script_;
};

// The marker file appears only if something expands the recorded text in a shell, so its absence
// at the end shows that recording just writes bytes.
TEST_F(DryRunRecord, AppendsExactLinesOwnerOnlyWithoutAShell) {
  const testutil::TempDir tmp("orvex-dryrun-");
  const std::string marker = tmp.str() + "/ran";

  // These lines would change if they were trimmed, split or expanded: double blanks, both forms of
  // command substitution, a quoted apostrophe, a trailing backslash, an empty line and trailing
  // blanks.
  const std::vector<std::string> recorded = {
      "/usr/local/bin/kubectl  apply -f /tmp/1/a.yaml_1.tmp",
      "echo \"$(touch " + marker + ")\" `touch " + marker + "` 'it'\\''s' \\",
      "",
      "line with trailing blanks  ",
  };
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means the line was
  // recorded.
  for (const auto& l : recorded) ASSERT_FALSE(script_.Record(l));

  std::string want;
  for (const auto& l : recorded) want += l + "\n";
  EXPECT_EQ(commandsOf(DryRunScript::Path()), want);
  EXPECT_EQ(modeOf(DryRunScript::Path()), 0600u);
  EXPECT_FALSE(fs::exists(marker));
}

// The script says what made it and how to replay it, and the run's last line
// what it did: commands counted, host steps as made, links of one folder grouped.
TEST_F(DryRunRecord, HeaderAndClosingLine) {
  ASSERT_FALSE(script_.Record("one"));
  ASSERT_FALSE(script_.Record("two"));
  // Four opening lines plus the two commands make six.
  const std::vector<std::string> head = lines(testutil::ReadFile(DryRunScript::Path()));
  ASSERT_EQ(head.size(), 6u);
  EXPECT_EQ(head[0], "#!/usr/bin/env bash");
  // rfind with position 0 can match only at the very start, so a result of 0 means the line begins
  // with that text.
  EXPECT_EQ(head[1].rfind("# ", 0), 0u);
  EXPECT_EQ(head[2].rfind("# written by that dry run at ", 0), 0u) << head[2];
  EXPECT_EQ(head[3], "# replay with: bash " + DryRunScript::Path());
  // With the script gone, the closing line below still reports two commands: the count comes from
  // the object, not from reading the file back.
  fs::remove(DryRunScript::Path());

  const std::string start = "dry run: the cluster was not changed; 2 commands are in " + DryRunScript::Path();
  const std::string plan = "; see 'orvex-installer plan' for what would change on the cluster";
  EXPECT_EQ(script_.ClosingLine(), start + plan);
  const auto link = [](const std::string& path) { return taskrunner::HostStep{.link = path}; };
  // kubectl is made twice on purpose. The closing line names it once, at the place where it was
  // first made.
  for (const char* tool : {"kubectl", "docker", "helm", "kubectl"}) {
    script_.Made(link(std::string("/usr/local/bin/") + tool));
  }
  script_.Made({.port = 3306});
  // A step with neither link nor port adds nothing to the account of the host.
  script_.Made({.what = "a step that leaves nothing"});
  EXPECT_EQ(script_.ClosingLine(),
            start + "; this host: links /usr/local/bin/{kubectl,docker,helm}, firewall port 3306/tcp" + plan);
  script_.Made({.port = 6379});
  // A link in a second folder ends the brace form. With links under /usr/local/bin and /opt, each
  // path is written in full, and two ports turn "firewall port" into "firewall ports".
  script_.Made(link("/opt/tool"));
  EXPECT_EQ(script_.ClosingLine(), start + "; this host: links /usr/local/bin/kubectl, /usr/local/bin/docker, "
                                         "/usr/local/bin/helm, /opt/tool, firewall ports 3306/tcp, 6379/tcp" +
                                         plan);
  // The 48 characters are exactly the length of the expected text, so the comparison covers the
  // count and leaves out the path that follows.
  EXPECT_EQ(DryRunScript().ClosingLine().substr(0, 48), "dry run: the cluster was not changed; 0 commands");
}

// A run's script is its own: another run in the same process (a test, the
// uninstall after a plan) starts its own count and its own account of the host,
// and a host step is counted by the runner that made it, not by its caller.
TEST_F(DryRunRecord, EachRunKeepsItsOwnAccount) {
  DryRunner first;
  // Both strings in the braces belong to one step: the closing line below counts a single command.
  ASSERT_FALSE(first.ChangeCluster(bg, {"kubectl apply -f a", "kubectl apply -f a"}, taskrunner::Echo::Quiet));
  ASSERT_EQ(first.ChangeHost(bg, {"true", taskrunner::Echo::Quiet, "link /tmp/x", "/tmp/x"}), 0);
  // Host steps really run in a dry run, so "false" returns a nonzero code here. Its firewall port
  // must be missing from the closing line below, because a step that failed has changed nothing
  // worth reporting.
  ASSERT_NE(first.ChangeHost(bg, {"false", taskrunner::Echo::Quiet, "firewall port 1/tcp", {}, 1}), 0);

  // Created while the first runner is still alive, so a count shared between runners would show up
  // here as 1 instead of 0.
  DryRunner second;
  EXPECT_EQ(second.Script().ClosingLine().substr(0, 48), "dry run: the cluster was not changed; 0 commands");
  EXPECT_EQ(first.Script().ClosingLine(), "dry run: the cluster was not changed; 1 command is in " +
                                              DryRunScript::Path() +
                                              "; this host: link /tmp/x; see 'orvex-installer plan' for what would "
                                              "change on the cluster");
  EXPECT_EQ(LiveRunner().ChangeHost(bg, {"true", taskrunner::Echo::Quiet, "link /tmp/y", "/tmp/y"}), 0);
  EXPECT_EQ(first.Script().ClosingLine().find("/tmp/y"), std::string::npos);
}

// Process ids are reused, and so is /tmp/<pid>: the first append of a run starts
// the script afresh (owner-only again), later ones append.
TEST_F(DryRunRecord, FirstAppendOfARunReplacesAStaleScript) {
  // The stale file is made readable by others as well. Truncating it alone would keep mode 0644,
  // so the 0600 check below needs the mode to be set again or the file to be replaced.
  testutil::WriteFile(DryRunScript::Path(), "stale line of another run\n");
  ::chmod(DryRunScript::Path().c_str(), 0644);
  EXPECT_FALSE(script_.Record("first"));
  EXPECT_EQ(modeOf(DryRunScript::Path()), 0600u);
  EXPECT_FALSE(script_.Record("second"));
  EXPECT_EQ(commandsOf(DryRunScript::Path()), "first\nsecond\n");
  // Four opening lines and two commands: the second append must not write the opening lines again.
  EXPECT_EQ(lines(testutil::ReadFile(DryRunScript::Path())).size(), 6u);
}

struct InTheWay {
  const char* name;
  // A plain function pointer, so the lambdas given for it must not capture anything.
  void (*make)(const std::string& script);
  // The words expected in the error message for this kind of obstacle.
  const char* kind;
};

void PrintTo(const InTheWay& c, std::ostream* os) { *os << c.name; }

class DryRunScriptInTheWay : public ::testing::TestWithParam<InTheWay> {
 protected:
  void SetUp() override { output::Init(false); }

  testutil::ScopedScratch scratch_;
};

// A command that cannot be recorded is an error line naming the script, and fails
// the applier: the script would not be the run's record. A FIFO nobody reads must
// not hold the run up.
TEST_P(DryRunScriptInTheWay, FailsTheApplierWithAnErrorLine) {
  const Error want("open " + DryRunScript::Path() + ": not a regular file (" + GetParam().kind + ")");
  // The first append starts the script and later ones extend it, so the obstacle has to be refused
  // on both paths.
  for (bool started : {false, true}) {
    SCOPED_TRACE(started ? "later append" : "first append");
    DryRunScript script;
    // Clears the obstacle that the previous pass left behind. Otherwise the append meant to
    // succeed in the second pass would fail.
    fs::remove_all(DryRunScript::Path());
    if (started) {
      ASSERT_FALSE(script.Record("recorded before"));
    }
    fs::remove_all(DryRunScript::Path());
    GetParam().make(DryRunScript::Path());
    ::testing::internal::CaptureStderr();
    // Runs on another thread because opening a FIFO for writing blocks until a reader appears. On
    // the test's own thread such a block would hang the whole suite instead of failing this test
    // after five seconds.
    auto recording = std::async(std::launch::async, [&script] { return script.Record("kubectl apply -f x"); });
    if (recording.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // Opening the FIFO for both reading and writing supplies the missing reader, so the blocked
      // open returns. Without it, the get() below would wait forever.
      ADD_FAILURE() << "appending to " << DryRunScript::Path() << " blocked";
      ::close(::open(DryRunScript::Path().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));  // lets it go on
    }
    EXPECT_EQ(recording.get(), want);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[E] the dry-run script misses a command: " + want.message() + "\n");
  }

  // Through an applier in dry-run mode.
  const testutil::TempDir tmp("orvex-dryrun-");
  const std::string pkg = tmp.str();
  fs::create_directories(pkg + "/bin");
  fs::create_directories(pkg + "/data/yaml");
  fs::create_directories(pkg + "/config");
  // An empty list is enough here: the manifest names no image, but rendering a YAML template also
  // takes in the image list.
  testutil::WriteFile(pkg + "/config/images.yml", "images: []\n");
  testutil::WriteFile(pkg + "/data/yaml/app.yaml", "kind: x\n");
  pathtool::SetProgramPath(pkg + "/bin/orvex-installer");
  // The obstacle from the last pass of the loop is still at the script's path, so this fresh
  // runner meets it on its first append.
  const DryRunScope dryRun;
  ConfigMap m;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The applier must return the recording error unchanged, not merely print it. Otherwise a run
  // with an incomplete script would end as a success.
  EXPECT_EQ(LoadYAML(runWith().run, pkg + "/data/yaml/app.yaml", m), want);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[E] the dry-run script misses a command: " + want.message() + "\n");
}

// The symlink case expects "a character device", so the check looks at the link's target. It also
// expects an "open" error rather than a "write" one: the target is refused by its type before any
// bytes reach it. ASSERT_EQ is usable in the FIFO lambda because that lambda returns void.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DryRunScriptInTheWay,
    ::testing::Values(InTheWay{"Directory", [](const std::string& p) { fs::create_directory(p); }, "a directory"},
                      InTheWay{"Fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
                               "a FIFO"},
                      InTheWay{"DiskFullDevice", [](const std::string& p) { fs::create_symlink("/dev/full", p); },
                               "a character device"}),
    [](const auto& info) { return std::string(info.param.name); });

// A write that fails (here: past the file size limit, as on a full disk) names the
// script and is returned.
TEST_F(DryRunRecord, FailedWriteIsReported) {
  output::Init(false);
  // The size limit applies to a whole process and would also hit the test's own output, so it is
  // set in a child only.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Going past the limit raises SIGXFSZ, which kills the process by default. With the signal
    // ignored, the write fails with EFBIG instead, whose text is "File too large".
    std::signal(SIGXFSZ, SIG_IGN);
    // Ten bytes is less than the script's first line, "#!/usr/bin/env bash", which has 19
    // characters, so the failure comes however the writes are split.
    rlimit lim{10, 10};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    const Error err = script_.Record("a line longer than ten bytes");
    // The child reports through its exit code and leaves with _exit. That skips destructors and
    // exit handlers, so the child neither removes the scratch directory the parent still uses nor
    // reports test results of its own.
    const bool ok = err == Error("write " + DryRunScript::Path() + ": File too large");
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first. A child
  // killed by a signal fails here as well.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// ---------------------------------------------------------------------------
// The appliers run /usr/local/bin/kubectl and /usr/local/bin/helm: only inside
// scripts/sandbox, where fakes take their place and record every call.

class AppliersSandboxed : public ::testing::Test {
 protected:
  // Order matters: the sandbox check comes before anything is written, because later steps
  // overwrite files in /usr/local/bin. A skip leaves dir_ empty, and TearDown relies on that.
  void SetUp() override {
    const char* inSandbox = std::getenv("ORVEX_IN_SANDBOX");
    if (inSandbox == nullptr || std::string(inSandbox) != "1") {
      GTEST_SKIP() << "runs kubectl and helm: only inside scripts/sandbox (ORVEX_IN_SANDBOX=1)";
    }
    dir_ = tmp_.emplace("orvex-appliers-").str();
    for (const char* d : {"pkg/bin", "pkg/config", "pkg/data/yaml", "pkg/data/sql", "pkg/data/chart"}) {
      fs::create_directories(dir_ + "/" + d);
    }
    // The program itself is never created; only its path matters, since the package's config and
    // data folders are found from it.
    pathtool::SetProgramPath(dir_ + "/pkg/bin/orvex-installer");
    fs::create_directory(dir_ + "/scratch");
    fs::permissions(dir_ + "/scratch", fs::perms::owner_all);
    scratchDir_.emplace(dir_ + "/scratch");
    testutil::WriteFile(dir_ + "/pkg/config/images.yml", "images:\n  - key: REDIS_IMAGE\n    image: registry.local/redis:6\n");

    // The pod's client keeps its arguments, its password and what it reads.
    fs::create_directories(dir_ + "/pod");
    // The fake appends instead of overwriting, so two calls leave two lines in each log. A test
    // that wants only the latest call has to remove the log in between.
    testutil::WriteFile(dir_ + "/pod/mysql",
                        "#!/bin/bash\n"
                        "d='" + dir_ + "'\n"
                        "printf '%s\\n' \"$*\" >> \"$d/mysql.args\"\n"
                        "printf '%s\\n' \"$MYSQL_PWD\" >> \"$d/mysql.password\"\n"
                        "cat >> \"$d/stdin\"\n");
    fs::permissions(dir_ + "/pod/mysql", fs::perms::owner_all);

    fs::create_directories("/usr/local/bin");
    installFake("kubectl");
    installFake("helm");
    // A bare "kubectl" (set KUBECONFIG) must find the fake first.
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ("/usr/local/bin:" + oldPath_).c_str(), 1);

    output::Init(false);
  }

  void TearDown() override {
    // TearDown runs even when SetUp skipped. Without this guard a skipped test would delete the
    // machine's real kubectl and helm.
    if (dir_.empty()) return;
    fs::remove("/usr/local/bin/kubectl");
    fs::remove("/usr/local/bin/helm");
    ::setenv("PATH", oldPath_.c_str(), 1);
  }

  // The fake appends its name and arguments, separated by \x1f, as one line to
  // <dir>/calls, runs the command after the "--" of "exec" as the pod would (with
  // the pod's mysql below), and ends with the code in
  // <dir>/exit.<tool>.<subcommand> ("kill": SIGKILL), else with the pod's.
  void installFake(const std::string& tool) {
    const std::string path = "/usr/local/bin/" + tool;
    // The subcommand is the first argument that does not start with a dash: for "kubectl
    // --kubeconfig=/x apply -f f" it is "apply", so exit.kubectl.apply decides the result. For
    // exec, arguments up to "--" are dropped and the rest runs with the pod folder first in PATH,
    // so "exec mysql" finds the fake client. An exit file overrides the pod command's own code.
    testutil::WriteFile(path,
             "#!/bin/bash\n"
             "d='" + dir_ + "'\n"
             "name=${0##*/}\n"
             "line=$name\n"
             "for a in \"$@\"; do line+=$'\\x1f'\"$a\"; done\n"
             "printf '%s\\n' \"$line\" >> \"$d/calls\"\n"
             "sub=\n"
             "for a in \"$@\"; do case $a in -*) ;; *) sub=$a; break ;; esac; done\n"
             "code=0\n"
             "if [ \"$sub\" = exec ]; then\n"
             "  while [ \"$1\" != -- ]; do shift; done; shift\n"
             "  PATH=\"$d/pod:$PATH\" \"$@\"; code=$?\n"
             "fi\n"
             "[ -f \"$d/exit.$name.$sub\" ] && code=$(<\"$d/exit.$name.$sub\")\n"
             "[ \"$code\" = kill ] && kill -KILL $$\n"
             "exit \"$code\"\n");
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }

  // The code stays in force for later calls until its file is removed, so a test that loops over
  // several tools must clean up after each case.
  void setExit(const std::string& tool, const std::string& sub, const std::string& code) {
    testutil::WriteFile(dir_ + "/exit." + tool + "." + sub, code);
  }

  // Splitting on \x1f keeps arguments with blanks whole. A line break inside an argument would
  // show up as a further call. Before the first call there is no log, and the tests expect an
  // empty list then.
  std::vector<Argv> calls() const {
    std::vector<Argv> out;
    for (const auto& l : lines(testutil::ReadFile(dir_ + "/calls"))) {
      Argv argv;
      std::istringstream in(l);
      for (std::string a; std::getline(in, a, '\x1f');) argv.push_back(a);
      out.push_back(argv);
    }
    return out;
  }

  // The files this test rendered from the template named `base`, oldest first.
  std::vector<std::string> rendered(const std::string& base) const { return scratchFiles(base + "_", ".tmp"); }

  // The scratch files this test made whose names start and end so, oldest first.
  std::vector<std::string> scratchFiles(const std::string& start, const std::string& end) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(pathtool::TmpPath())) {
      const std::string name = e.path().filename();
      // The strict size comparison requires at least one character between start and end, so
      // "app.yaml_.tmp" would not count while "app.yaml_1.tmp" does.
      if (name.size() > start.size() + end.size() && name.rfind(start, 0) == 0 &&
          name.compare(name.size() - end.size(), end.size(), end) == 0) {
        out.push_back(e.path());
      }
    }
    // Directory iteration has no defined order. The sort compares paths as text, so it gives age
    // order as long as the varying middle part also rises as text.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string yaml(const std::string& name, const std::string& text) const {
    testutil::WriteFile(pathtool::YamlPath() + "/" + name, text);
    return pathtool::YamlPath() + "/" + name;
  }
  std::string sql(const std::string& name, const std::string& text) const {
    testutil::WriteFile(pathtool::SqlPath() + "/" + name, text);
    return pathtool::SqlPath() + "/" + name;
  }

  struct Run {
    Error err;
    std::string out;
    std::string errOut;
  };
  // Runs an applier with both output streams captured.
  Run run(const std::function<Error()>& applier) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The applier runs between the start and the end of both captures, so its output is kept apart
    // from the test's own and can be compared exactly.
    Error err = applier();
    std::string out = ::testing::internal::GetCapturedStdout();
    return {err, out, ::testing::internal::GetCapturedStderr()};
  }

  // Anchored on both sides: the text must follow " bash -c " and run to the end of the line, so an
  // extra or missing argument fails the match. Whatever is printed before that is left open.
  static bool echoed(const std::string& errOut, const std::string& cmd) {
    return errOut.find(" bash -c " + cmd + "\n") != std::string::npos;
  }

  std::optional<testutil::TempDir> tmp_;  // made only where the suite runs
  std::string dir_;
  std::string oldPath_;
  // Declared after tmp_, so it is destroyed first, while the directory it refers to still exists.
  std::optional<pathtool::ScopedScratchDir> scratchDir_;  // below dir_, the test's own
};

TEST_F(AppliersSandboxed, LoadYAMLAppliesRenderedManifestWithKubeCmd) {
  struct Case {
    std::string kubeconfig;
    std::string prefix;  // of the command line
    Argv argvHead;       // what the tool receives before "apply"
  };
  // The blank and the apostrophe make quoting visible: the echoed command shows the quoted form,
  // while the tool must receive the raw path as one argument.
  const std::string odd = dir_ + "/my kube's config";
  const std::vector<Case> cases = {
      {"", "/usr/local/bin/kubectl  apply -f ", {"kubectl"}},
      {"/etc/kube/admin.conf", "kubectl --kubeconfig=/etc/kube/admin.conf  apply -f ",
       {"kubectl", "--kubeconfig=/etc/kube/admin.conf"}},
      {odd, "kubectl --kubeconfig='" + dir_ + "/my kube'\\''s config'  apply -f ", {"kubectl", "--kubeconfig=" + odd}},
  };
  const std::string tmpl = yaml("app.yaml", "ns: {{TAVIRA_NAMESPACE}}\nv: {{TAVIRA_APP_RELEASE_VERSION}}\n"
                                            "image: {{REDIS_IMAGE}}\n");
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].prefix);
    // One process, a run after another: each names its own kubectl.
    const std::string kubectl = KubeCmdFor(MapConfig(ConfigMap{{"KUBECONFIG", cases[i].kubeconfig}}));
    // A new map for each case, so the release and image keys checked below can only have come from
    // this call.
    ConfigMap m = {{"TAVIRA_NAMESPACE", "orvex-system"}};

    Run r = run([&] { return LoadYAML(runWith(kubectl).run, tmpl, m); });
    ASSERT_FALSE(r.err) << r.err;
    const auto files = rendered("app.yaml");
    // Rendered files and logged calls pile up over the cases: case i leaves i + 1 of each, and the
    // newest is the last.
    ASSERT_EQ(files.size(), i + 1);
    const std::string& oFile = files.back();
    EXPECT_TRUE(echoed(r.errOut, cases[i].prefix + oFile)) << r.errOut;

    Argv want = cases[i].argvHead;
    want.insert(want.end(), {"apply", "-f", oFile});
    ASSERT_EQ(calls().size(), i + 1);
    EXPECT_EQ(calls().back(), want);
    EXPECT_EQ(testutil::ReadFile(oFile), "ns: orvex-system\nv: 1.3.0\nimage: registry.local/redis:6\n");
    // The release and image keys stay in the caller's map.
    EXPECT_EQ(m["REDIS_IMAGE"], "registry.local/redis:6");
    EXPECT_EQ(m["TAVIRA_APP_RELEASE_TIMESTAMP"], "2022-01-06");
  }
}

TEST_F(AppliersSandboxed, LoadSQLFeedsRenderedScriptToClientWithMaskedPassword) {
  // The image placeholder is there to show that it is left untouched, while the release version
  // beside it is filled in.
  const std::string tmpl = sql("init.sql", "CREATE DATABASE {{DB_NAME}};\n-- {{TAVIRA_APP_RELEASE_VERSION}} {{REDIS_IMAGE}}\n");
  ConfigMap m = {{"TAVIRA_NAMESPACE", "orvex-system"}, {"DB_PASSWORD", "S3cret-pw"}, {"DB_NAME", "tavira"}};

  Run r = run([&] { return LoadSQL(runWith().run, {"orvex-system", "S3cret-pw"}, tmpl, m); });
  ASSERT_FALSE(r.err) << r.err;
  const auto files = rendered("init.sql");
  ASSERT_EQ(files.size(), 1u);
  // The password reaches the client through its input, never an argument list.
  EXPECT_EQ(calls(), (std::vector<Argv>{{"kubectl", "exec", "-i", "db-mysql-0", "-norvex-system", "--", "sh", "-c",
                                         kPodMysql + "-hmysqlhost -uroot"}}));
  EXPECT_EQ(testutil::ReadFile(dir_ + "/mysql.args"), "-hmysqlhost -uroot\n");
  // The pod's shell takes the first input line as the password and leaves the rest to the client.
  // "IFS=" keeps blanks at either end and "-r" keeps backslashes, so the value arrives unchanged.
  // The fake adds the line break when it logs.
  EXPECT_EQ(testutil::ReadFile(dir_ + "/mysql.password"), "S3cret-pw\n");
  // The image list is not added to SQL scripts.
  EXPECT_EQ(testutil::ReadFile(dir_ + "/stdin"), "CREATE DATABASE tavira;\n-- 1.3.0 {{REDIS_IMAGE}}\n");
  // Exactly one password file is made, readable by its owner alone, and it holds the password as
  // one full line so that it can be sent ahead of the SQL.
  const auto secrets = scratchFiles("DB_PASSWORD_", ".secret");
  ASSERT_EQ(secrets.size(), 1u);
  EXPECT_EQ(testutil::ReadFile(secrets[0]), "S3cret-pw\n");
  EXPECT_EQ(modeOf(secrets[0]), 0600u);
  EXPECT_TRUE(echoed(r.errOut, "/usr/local/bin/kubectl  exec -i db-mysql-0 -norvex-system -- mysql -hmysqlhost "
                               "-uroot -p****** <" + files[0]))
      << r.errOut;
  EXPECT_EQ(r.errOut.find("S3cret-pw"), std::string::npos);
}

// The database's namespace and password are the ones the task hands over, not
// what the template values hold under those keys.
TEST_F(AppliersSandboxed, LoadSQLUsesTheDatabaseItIsGiven) {
  // The map holds decoys under both keys, so using either one would show in the call or in the
  // password log.
  ConfigMap m = {{"TAVIRA_NAMESPACE", "from-values"}, {"DB_PASSWORD", "from-values"}};
  Run r = run([&] { return LoadSQL(runWith().run, {"db-ns", "given-pw"}, sql("x.sql", "SELECT 1;\n"), m); });
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(calls(), (std::vector<Argv>{{"kubectl", "exec", "-i", "db-mysql-0", "-ndb-ns", "--", "sh", "-c",
                                         kPodMysql + "-hmysqlhost -uroot"}}));
  EXPECT_EQ(testutil::ReadFile(dir_ + "/mysql.password"), "given-pw\n");

  // The fake appends, so the first password has to go before the second call for the exact
  // comparison below to hold.
  fs::remove(dir_ + "/mysql.password");
  ConfigMap none;
  // An empty namespace leaves a bare "-n" and an empty password a blank first line. The blank line
  // must still be sent, or the shell in the pod would take the first SQL line as the password.
  r = run([&] { return LoadSQL(runWith().run, {}, sql("empty.sql", "SELECT 1;\n"), none); });
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(calls().back(), (Argv{"kubectl", "exec", "-i", "db-mysql-0", "-n", "--", "sh", "-c",
                                  kPodMysql + "-hmysqlhost -uroot"}));
  EXPECT_EQ(testutil::ReadFile(dir_ + "/mysql.password"), "\n");
}

// A password whose line break would end the line the pod reads, or a script the
// client cannot be given, loads nothing.
TEST_F(AppliersSandboxed, LoadSQLRefusesWhatItCannotPassWhole) {
  // A carriage return is refused just like a newline.
  for (const char* password : {"two\nlines", "cr\r"}) {
    ConfigMap m;
    Run r = run([&] { return LoadSQL(runWith().run, {"", password}, sql("x.sql", "SELECT 1;\n"), m); });
    EXPECT_EQ(r.err, Error("DB_PASSWORD holds a line break, which cannot be passed on standard input"));
  }
  EXPECT_EQ(calls(), std::vector<Argv>{});
  // The refusal comes before the password is written to disk, so no secret file is left behind.
  EXPECT_TRUE(scratchFiles("DB_PASSWORD_", ".secret").empty());
}

TEST_F(AppliersSandboxed, LoadChartUninstallsCopiesChartAndInstalls) {
  testutil::WriteFile(pathtool::ChartPath() + "/redis-1.0.tgz", "chart bytes");
  yaml("redis-values.yaml", "ns: {{TAVIRA_NAMESPACE}}\nv: {{TAVIRA_APP_RELEASE_VERSION}}\n");
  setExit("helm", "uninstall", "1");  // no such release yet: ignored
  ConfigMap m = {{"TAVIRA_NAMESPACE", "orvex-system"}};

  // The values template and the chart are given by bare name and found in the package's folders,
  // unlike LoadYAML and LoadSQL, which take a full path.
  Run r = run([&] { return LoadChart(runWith().run, "redis", "orvex-system", "redis-values.yaml", "redis-1.0.tgz", m); });
  ASSERT_FALSE(r.err) << r.err;
  const auto files = rendered("redis-values.yaml");
  ASSERT_EQ(files.size(), 1u);
  const std::string chartCopy = pathtool::TmpPath() + "/redis-1.0.tgz";
  // Uninstall has to come first, because helm will not install a release under a name that is in
  // use. Install then goes on even though the uninstall returned 1.
  EXPECT_EQ(calls(), (std::vector<Argv>{{"helm", "uninstall", "redis", "--namespace", "orvex-system"},
                                        {"helm", "install", "redis", "-f", files[0], "--namespace", "orvex-system",
                                         chartCopy}}));
  EXPECT_EQ(testutil::ReadFile(chartCopy), "chart bytes");
  // The map is used as the caller built it.
  EXPECT_EQ(testutil::ReadFile(files[0]), "ns: orvex-system\nv: {{TAVIRA_APP_RELEASE_VERSION}}\n");
  EXPECT_TRUE(echoed(r.errOut, "/usr/local/bin/helm uninstall redis --namespace orvex-system")) << r.errOut;
  EXPECT_TRUE(echoed(r.errOut, "cp " + pathtool::ChartPath() + "/redis-1.0.tgz " + chartCopy)) << r.errOut;
  EXPECT_TRUE(echoed(r.errOut, "/usr/local/bin/helm install redis -f " + files[0] + " --namespace orvex-system " +
                                   chartCopy))
      << r.errOut;
}

TEST_F(AppliersSandboxed, FailingToolFailsApplierWithItsCode) {
  testutil::WriteFile(pathtool::ChartPath() + "/c.tgz", "c");
  const std::string manifest = yaml("m.yaml", "kind: x\n");
  const std::string script = sql("s.sql", "SELECT 1;\n");
  yaml("values.yaml", "a: b\n");
  struct Case {
    std::string tool, sub, code;
    std::function<Error(ConfigMap&)> applier;
    std::string want;
  };
  // A tool killed by a signal has no exit code, and the applier reports -1 for it. In the helm
  // case only "install" is set to fail, so the uninstall before it succeeds.
  const std::vector<Case> cases = {
      {"kubectl", "apply", "1", [&](ConfigMap& m) { return LoadYAML(runWith().run, manifest, m); }, "load YAML returns code 1"},
      {"kubectl", "apply", "kill", [&](ConfigMap& m) { return LoadYAML(runWith().run, manifest, m); }, "load YAML returns code -1"},
      {"kubectl", "exec", "3", [&](ConfigMap& m) { return LoadSQL(runWith().run, {}, script, m); }, "load SQL returns code 3"},
      {"helm", "install", "2", [&](ConfigMap& m) { return LoadChart(runWith().run, "c", "ns", "values.yaml", "c.tgz", m); },
       "load chart returns code 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    setExit(c.tool, c.sub, c.code);
    ConfigMap m;
    Run r = run([&] { return c.applier(m); });
    EXPECT_TRUE(r.err);
    EXPECT_EQ(r.err.message(), c.want);
    // Removes the forced code so that it cannot decide the result of a later case.
    fs::remove(dir_ + "/exit." + c.tool + "." + c.sub);
  }
}

TEST_F(AppliersSandboxed, MissingTemplateFailsBeforeAnyCommand) {
  testutil::WriteFile(pathtool::ChartPath() + "/c.tgz", "c");
  const std::string missing = pathtool::YamlPath() + "/missing.yaml";
  const std::string want = "open " + missing + ": No such file or directory";
  ConfigMap m;
  for (auto applier : std::vector<std::function<Error()>>{
           [&] { return LoadYAML(runWith().run, missing, m); },
           [&] { return LoadSQL(runWith().run, {}, missing, m); },
           [&] { return LoadChart(runWith().run, "c", "ns", "missing.yaml", "c.tgz", m); },
       }) {
    // The same message is expected from all three, though LoadChart gets only "missing.yaml": it
    // must have looked for it in the package's YAML folder.
    Run r = run(applier);
    EXPECT_EQ(r.err.message(), want);
  }
  // This covers the chart case too: the template is rendered before the uninstall, so a missing
  // values file cannot remove a working release.
  EXPECT_EQ(calls(), std::vector<Argv>{});
}

TEST_F(AppliersSandboxed, DryRunRecordsLinesInCallOrderAndRunsNothing) {
  // One scope covers all five applier calls, so their commands land in one script in call order.
  const DryRunScope dryRun;
  testutil::WriteFile(pathtool::ChartPath() + "/redis-1.0.tgz", "chart bytes");
  yaml("redis-values.yaml", "ns: {{TAVIRA_NAMESPACE}}\n");
  const std::string tmplSql = sql("init.sql", "SELECT 1;\n");
  ConfigMap m = {{"TAVIRA_NAMESPACE", "orvex-system"}, {"DB_PASSWORD", "pw"}};

  std::string printed;
  // The names are out of alphabetical order on purpose. A script sorted by name would give a, b, c
  // and fail the comparison below.
  for (const char* name : {"b.yaml", "a.yaml", "c.yaml"}) {
    const std::string tmpl = yaml(name, "ns: {{TAVIRA_NAMESPACE}}\n");
    Run r = run([&] { return LoadYAML(runWith().run, tmpl, m); });
    ASSERT_FALSE(r.err) << r.err;
    printed += r.out;
  }
  Run r = run([&] { return LoadSQL(runWith().run, {"orvex-system", "pw"}, tmplSql, m); });
  ASSERT_FALSE(r.err) << r.err;
  printed += r.out;
  r = run([&] { return LoadChart(runWith().run, "redis", "orvex-system", "redis-values.yaml", "redis-1.0.tgz", m); });
  ASSERT_FALSE(r.err) << r.err;
  printed += r.out;

  std::vector<std::string> files;
  for (const char* name : {"b.yaml", "a.yaml", "c.yaml", "init.sql", "redis-values.yaml"}) {
    const auto f = rendered(name);
    ASSERT_EQ(f.size(), 1u) << name;
    files.push_back(f[0]);
  }
  const std::string chartCopy = pathtool::TmpPath() + "/redis-1.0.tgz";
  // The copy of the chart is absent, since it is done at once on the host. In the SQL line the
  // first cat sends the password file and the second passes on the SQL from standard input, so the
  // script names the secret's path without containing the password. Replaying it therefore needs
  // these scratch files to exist still.
  EXPECT_EQ(commandLines(DryRunScript::Path()),
            (std::vector<std::string>{
                "/usr/local/bin/kubectl  apply -f " + files[0],
                "/usr/local/bin/kubectl  apply -f " + files[1],
                "/usr/local/bin/kubectl  apply -f " + files[2],
                "{ cat " + scratchFiles("DB_PASSWORD_", ".secret").at(0) + " && cat; } <" + files[3] +
                    " | /usr/local/bin/kubectl exec -i db-mysql-0 -norvex-system -- sh -c '" + kPodMysql +
                    "-hmysqlhost -uroot'",
                "/usr/local/bin/helm uninstall redis --namespace orvex-system",
                "/usr/local/bin/helm install redis -f " + files[4] + " --namespace orvex-system " + chartCopy,
            }));
  EXPECT_EQ(modeOf(DryRunScript::Path()), 0600u);
  EXPECT_EQ(printed, "[W] Dry-run enabled...Yaml stored in " + files[0] + "\n" +
                         "[W] Dry-run enabled...Yaml stored in " + files[1] + "\n" +
                         "[W] Dry-run enabled...Yaml stored in " + files[2] + "\n" +
                         "[W] Dry-run enabled...SQL stored in " + files[3] + "\n" +
                         "[W] Dry-run enabled...config file stored in " + files[4] + ", chart file stored in " +
                         chartCopy + "\n");
  EXPECT_EQ(calls(), std::vector<Argv>{});
  // Host-side preparation still happens.
  EXPECT_EQ(testutil::ReadFile(chartCopy), "chart bytes");
  EXPECT_EQ(testutil::ReadFile(files[0]), "ns: orvex-system\n");
}

// Values with shell syntax reach the tools as they are, live and from the dry-run
// script, and run nothing.
TEST_F(AppliersSandboxed, ShellSyntaxInValuesReachesToolsIntact) {
  const std::string pwned = dir_ + "/pwned";
  // Each piece breaks in its own way if quoting is lost: the two substitutions and the ";touch"
  // would create the marker file, the quotes would vanish or stay unbalanced, and the double blank
  // in "a  b" would shrink to one or split the argument.
  const std::string evil = "$(touch " + pwned + ") `touch " + pwned + "` it's \"q\" ;touch " + pwned + " a  b";
  testutil::WriteFile(pathtool::ChartPath() + "/c.tgz", "c");
  yaml("values.yaml", "x: 1\n");
  const std::string manifest = yaml("my app's $HOME.yaml", "kind: x\n");
  const std::string script = sql("s.sql", "SELECT 1;\n");
  const std::string kubectl = KubeCmdFor(MapConfig(ConfigMap{{"KUBECONFIG", evil}}));

  // Used twice, first live and then in the dry run. The map is built anew each time, and runWith
  // picks up whichever runner is current when the applier is called.
  auto applyAll = [&] {
    ConfigMap m = {{"TAVIRA_NAMESPACE", evil}, {"DB_PASSWORD", evil}};
    for (auto applier : std::vector<std::function<Error()>>{
             [&] { return LoadYAML(runWith(kubectl).run, manifest, m); },
             [&] { return LoadSQL(runWith(kubectl).run, {evil, evil}, script, m); },
             [&] { return LoadChart(runWith(kubectl).run, evil, evil, "values.yaml", "c.tgz", m); },
         }) {
      Run r = run(applier);
      EXPECT_FALSE(r.err) << r.err;
    }
  };

  applyAll();
  const auto live = calls();
  const std::string yamlOut = rendered("my app's $HOME.yaml").at(0);
  const std::string sqlOut = rendered("s.sql").at(0);
  const std::string valuesOut = rendered("values.yaml").at(0);
  const std::string chartCopy = pathtool::TmpPath() + "/c.tgz";
  // The values arrive byte for byte as single arguments, with no trace of the quoting used to get
  // them through the shell.
  EXPECT_EQ(live, (std::vector<Argv>{
                      {"kubectl", "--kubeconfig=" + evil, "apply", "-f", yamlOut},
                      {"kubectl", "--kubeconfig=" + evil, "exec", "-i", "db-mysql-0", "-n" + evil, "--", "sh", "-c",
                       kPodMysql + "-hmysqlhost -uroot"},
                      {"helm", "uninstall", evil, "--namespace", evil},
                      {"helm", "install", evil, "-f", valuesOut, "--namespace", evil, chartCopy},
                  }));
  EXPECT_EQ(testutil::ReadFile(chartCopy), "c");

  // The recorded lines, run later by the operator, make the same calls.
  fs::remove(dir_ + "/calls");
  // Begins only after the live calls were collected and their log removed, so anything logged from
  // here on comes from the dry run or the replay.
  const DryRunScope dryRun;
  applyAll();
  EXPECT_EQ(calls(), std::vector<Argv>{});
  // Input comes from /dev/null so that a replayed command cannot wait on, or consume, the test's
  // own standard input.
  ASSERT_EQ(std::system(("bash " + DryRunScript::Path() + " </dev/null").c_str()), 0);
  const auto replayed = calls();
  ASSERT_EQ(replayed.size(), 4u);
  // Index 1, because the dry run rendered each template a second time into a new file, and the
  // script names that newer one.
  EXPECT_EQ(replayed[0], (Argv{"kubectl", "--kubeconfig=" + evil, "apply", "-f", rendered("my app's $HOME.yaml").at(1)}));
  // Can be compared with the live call directly: the SQL file is passed as input, so its new name
  // does not appear among the arguments.
  EXPECT_EQ(replayed[1], live[1]);
  EXPECT_EQ(replayed[2], live[2]);
  EXPECT_EQ(replayed[3], (Argv{"helm", "install", evil, "-f", rendered("values.yaml").at(1), "--namespace", evil,
                               chartCopy}));
  // The client got the password whole, live and replayed.
  EXPECT_EQ(testutil::ReadFile(dir_ + "/mysql.password"), evil + "\n" + evil + "\n");
  EXPECT_FALSE(fs::exists(pwned));
}

}  // namespace
}  // namespace orvex::common
