/*
 * Drives InstallManager over scripted tasks and checks the order of calls, the exact console lines
 * and the exit status. A test registers runners that write to one shared journal, then calls the
 * manager through drive(), which captures both output streams and turns an exit into an exception.
 * Settings come from environment variables by way of a snapshot, so a test sets the variable,
 * takes the snapshot and then drives, in that order. The registry of tasks outlives a single
 * manager, and a later registration under the same name replaces the earlier one.
 */
#include "core/install_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "core/config.h"
#include "core/taskrunner.h"
#include "fake_command_runner.h"
#include "test_run.h"
#include "host/output.h"

namespace orvex::manager {
namespace {

using taskrunner::Config;
using taskrunner::PreCheckResult;

// Thrown where a real program would end, so that the manager's code after its exit call does not
// run and the test still learns the status.
struct ExitCalled {
  int status;
};

// A runner that records every call into a shared journal.
class ScriptedRunner : public taskrunner::TaskRunner {
 public:
  // The journal is borrowed, so it has to be alive whenever the manager calls this runner. The
  // check and run results are canned and come back unchanged.
  ScriptedRunner(std::string name, std::vector<std::string>* journal, PreCheckResult check, Error run)
      : name_(std::move(name)), journal_(journal), check_(std::move(check)), run_(std::move(run)) {}
  Error CleanUp(const ostool::Context&, Config&) override {
    journal_->push_back("cleanup " + name_);
    return {};
  }
  PreCheckResult PreCheck(const ostool::Context&, Config&) override {
    journal_->push_back("check " + name_);
    return check_;
  }
  Error RunTask(taskrunner::Run&) override {
    journal_->push_back("run " + name_);
    return run_;
  }

 private:
  std::string name_;
  std::vector<std::string>* journal_;
  PreCheckResult check_;
  Error run_;
};

// The journal, cfg and commands last for a whole test, across several drive() calls; tests that
// compare the journal again clear it first.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    output::Init(false);
    ::unsetenv("MOD");
    // Taken after MOD is removed, so that a value from the shell that started the tests does not
    // choose the tasks.
    taskrunner::TakeEnvSnapshot();
  }
  void TearDown() override {
    ::unsetenv("MOD");
    ::unsetenv("DB_PASSWORD");
    // Without this second snapshot the values a test had set would still be seen after the
    // variables themselves are gone.
    taskrunner::TakeEnvSnapshot();
    output::Init(true);
  }

  // With the defaults the check passes and the run succeeds, so add("ok") is a task that installs.
  void add(const std::string& name, PreCheckResult check = {}, Error run = {}) {
    taskrunner::Register(name, std::make_shared<ScriptedRunner>(name, &journal, check, run));
  }

  // Runs f with a manager whose exit throws; returns the exit status or -1.
  template <typename F>
  int drive(F f) {
    testutil::TestRun test(cfg, commands);
    // An exit that returned would let the manager carry on past a fatal error; throwing unwinds it
    // up to the catch below.
    test.run.exit = [](int status) { throw ExitCalled{status}; };
    InstallManager m(test.run);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Keeps a normal return apart from an exit with status 0.
    int status = -1;
    try {
      f(m);
    } catch (const ExitCalled& e) {
      status = e.status;
    }
    // Reached after a return and after a caught exit alike, so both captures are closed before the
    // next drive() opens new ones.
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
    return status;
  }

  taskrunner::EnvConfigAdapter cfg;
  testutil::FakeCommandRunner commands;
  std::vector<std::string> journal;
  std::string out, err;
};

TEST_F(ManagerTest, RunTaskPaths) {
  add("ok");
  add("skip", {true, Error("not configured")});
  // The skip flag without a message does not skip: the journal below shows the task being run
  // after its check.
  add("skipflagonly", {true, Error()});
  add("badcheck", {false, Error("bad input")});
  add("fails", {}, Error("boom"));

  EXPECT_EQ(drive([](InstallManager& m) { m.RunTask("ok"); }), -1);
  EXPECT_EQ(out, "[I] ok is installing...\n[I] ok is installed\n");

  // A skip is no failure. The reason is printed as a warning and RunTask returns without exiting.
  EXPECT_EQ(drive([](InstallManager& m) { m.RunTask("skip"); }), -1);
  EXPECT_EQ(out,
            "[I] skip is installing...\n[W] skip checked failed: not configured\n[W] skip is skiped... \n");

  journal.clear();
  EXPECT_EQ(drive([](InstallManager& m) { m.RunTask("skipflagonly"); }), -1);
  EXPECT_EQ(journal, (std::vector<std::string>{"check skipflagonly", "run skipflagonly"}));

  journal.clear();
  EXPECT_EQ(drive([](InstallManager& m) { m.RunTask("badcheck"); }), 1);
  // For a failed check stderr gets just the exit line; the reason goes to stdout as a warning.
  EXPECT_EQ(err, "[E] badcheck exits \n");
  EXPECT_NE(out.find("[W] badcheck checked failed: bad input\n"), std::string::npos);
  EXPECT_EQ(journal, (std::vector<std::string>{"check badcheck"}));

  journal.clear();
  EXPECT_EQ(drive([](InstallManager& m) { m.RunTask("fails"); }), 1);
  EXPECT_EQ(err, "[E] fails exits with error boom\n");
  // Cleanup follows the failed run and comes before the exit, or the thrown exit would have kept
  // it out of the journal.
  EXPECT_EQ(journal, (std::vector<std::string>{"check fails", "run fails", "cleanup fails"}));

  journal.clear();
  // An unregistered name takes the path of a failed check, with "runner not supported" as the
  // message.
  EXPECT_EQ(drive([](InstallManager& m) { m.RunTask("never-registered"); }), 1);
  EXPECT_EQ(err, "[E] never-registered exits \n");
  EXPECT_NE(out.find("[W] never-registered checked failed: runner not supported\n"), std::string::npos);
}

TEST_F(ManagerTest, PreCheckDriverChecksAllFirstThenRuns) {
  add("a");
  add("b", {true, Error("off")});
  add("c");
  EXPECT_EQ(drive([](InstallManager& m) { m.RunTaskWithPreCheck({"a", "b", "c"}); }), -1);
  // The three checks come before the first run, and b, skipped by its check, is missing from the
  // second half.
  EXPECT_EQ(journal, (std::vector<std::string>{"check a", "check b", "check c", "run a", "run c"}));
  EXPECT_EQ(out,
            "[I] Pre check begins...\n"
            "[I] Checking a \n[I] a passed ...\n"
            "[I] Checking b \n[W] checked b and got message: off\n[I] b is skipped\n"
            "[I] Checking c \n[I] c passed ...\n"
            "[I] Check finished ...\n"
            "[I] a is installing...\n[I] a is installed\n"
            "[I] c is installing...\n[I] c is installed\n");
}

TEST_F(ManagerTest, PreCheckDriverFailures) {
  add("a");
  add("bad", {false, Error("broken")});
  add("fails", {}, Error("boom"));
  add("after");

  EXPECT_EQ(drive([](InstallManager& m) { m.RunTaskWithPreCheck({"a", "bad"}); }), 1);
  // One failed check stops the whole list, even for a, whose own check had passed.
  EXPECT_EQ(journal, (std::vector<std::string>{"check a", "check bad"})) << "nothing ran";
  EXPECT_EQ(err, "[E] bad checked failed: broken\n");

  journal.clear();
  EXPECT_EQ(drive([](InstallManager& m) { m.RunTaskWithPreCheck({"a", "fails", "after"}); }), 1);
  // The task "after" was checked but does not run, and cleanup is called for the failed task
  // alone, not for a, which had installed.
  EXPECT_EQ(journal, (std::vector<std::string>{"check a", "check fails", "check after", "run a", "run fails",
                                               "cleanup fails"}));
  EXPECT_EQ(err, "[E] fails exits with error boom\n");
}

TEST_F(ManagerTest, RunUsesModAndMasksSecrets) {
  add("harbor");
  add("redis");
  ::setenv("MOD", "harbor,redis", 1);
  ::setenv("DB_PASSWORD", "s3cr3t-value", 1);
  taskrunner::TakeEnvSnapshot();
  EXPECT_EQ(drive([](InstallManager& m) { m.Run(); }), -1);
  EXPECT_EQ(journal, (std::vector<std::string>{"check harbor", "check redis", "run harbor", "run redis"}));
  // The mask is six stars for a value of twelve characters, so it does not give away the length.
  EXPECT_NE(out.find("[I] DB_PASSWORD=******\n"), std::string::npos);
  EXPECT_NE(out.find("[I] TAVIRA_NAMESPACE=orvex-system\n"), std::string::npos);
  EXPECT_EQ(out.find("s3cr3t-value"), std::string::npos);
  EXPECT_EQ(out.find("MOD="), std::string::npos);
  // rfind with position 0 can match at the start alone, so this asserts that the listing is the
  // first thing printed.
  EXPECT_EQ(out.rfind("[I] Read installer configs:\n", 0), 0u);
}

// Without MOD a run takes k8s then tavira, also after an earlier run in the
// process was given its own list.
TEST_F(ManagerTest, WithoutModTheDefaultTasksRun) {
  // harbor is registered as well, so a list left over from the first run would show in the journal
  // as harbor's entries.
  for (const char* name : {"k8s", "tavira", "harbor"}) add(name);
  ::setenv("MOD", "harbor", 1);
  taskrunner::TakeEnvSnapshot();
  EXPECT_EQ(drive([](InstallManager& m) { m.Run(); }), -1);
  EXPECT_EQ(journal, (std::vector<std::string>{"check harbor", "run harbor"}));

  journal.clear();
  ::unsetenv("MOD");
  taskrunner::TakeEnvSnapshot();
  EXPECT_EQ(drive([](InstallManager& m) { m.Run(); }), -1);
  EXPECT_EQ(journal, (std::vector<std::string>{"check k8s", "check tavira", "run k8s", "run tavira"}));
}

// MOD is read as written: blanks around names go, an empty name stops the run
// before any check, naming where it stands.
TEST_F(ManagerTest, ModNamesAreTrimmedAndAnEmptyNameStopsBeforeAnyCheck) {
  add("k8s");
  add("tavira");
  ::setenv("MOD", " k8s ,\ttavira", 1);
  taskrunner::TakeEnvSnapshot();
  EXPECT_EQ(drive([](InstallManager& m) { m.Run(); }), -1) << "returned without exiting";
  EXPECT_EQ(journal, (std::vector<std::string>{"check k8s", "check tavira", "run k8s", "run tavira"}));

  struct Case {
    const char* mod;
    const char* err;
  } cases[] = {{"k8s, tavira,,", "[E] MOD holds an empty task name at position 3\n"},
               {"k8s,,tavira", "[E] MOD holds an empty task name at position 2\n"},
               {" ", "[E] MOD holds an empty task name at position 1\n"}};
  // Positions count from 1 and the first empty name is reported: "k8s, tavira,," has empty names
  // at 3 and 4 and gives 3. A single blank is one empty name, unlike MOD="", which keeps the
  // default list.
  for (const Case& c : cases) {
    journal.clear();
    ::setenv("MOD", c.mod, 1);
    taskrunner::TakeEnvSnapshot();
    EXPECT_EQ(drive([](InstallManager& m) { m.Run(); }), 1) << c.mod;
    EXPECT_EQ(journal, std::vector<std::string>{}) << c.mod;
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(out.find("Read installer configs:"), std::string::npos) << "stopped before the listing";
  }
}

// A near miss is named; a name far from every task gets no suggestion.
TEST_F(ManagerTest, UnknownTaskNamesGetASuggestion) {
  add("tavira");
  add("harbor");
  struct Case {
    const char* name;
    const char* hint;  // empty: no suggestion line
  } cases[] = {{"tavria", "tavira"}, {"  tavira  ", "tavira"}, {"harbo", "harbor"}, {"zzzzzz", ""}, {"", ""}};
  for (const Case& c : cases) {
    EXPECT_EQ(drive([&](InstallManager& m) { m.RunTaskWithPreCheck({"harbor", c.name}); }), 1) << c.name;
    EXPECT_EQ(err, std::string("[E] ") + c.name + " checked failed: runner not supported\n");
    const std::string hint = std::string("[W] did you mean \"") + c.hint + "\"?\n";
    EXPECT_EQ(out.find(hint) != std::string::npos, *c.hint != 0) << c.name << "\n" << out;
    // Catches a suggestion of some other name, which the search for the expected hint would miss.
    EXPECT_EQ(out.find("did you mean") != std::string::npos, *c.hint != 0) << c.name;
  }
}

TEST_F(ManagerTest, EmptyModKeepsDefaultList) {
  add("k8s");
  add("tavira");
  ::setenv("MOD", "", 1);
  taskrunner::TakeEnvSnapshot();
  EXPECT_EQ(drive([](InstallManager& m) { m.Run(); }), -1);
  EXPECT_EQ(journal, (std::vector<std::string>{"check k8s", "check tavira", "run k8s", "run tavira"}));
}

// A task named twice in MOD ends the run before any check, naming the task; names
// that only look alike are different tasks.
TEST_F(ManagerTest, ModNamingATaskTwiceFailsBeforeAnyCheck) {
  add("a");
  add("b");
  struct Case {
    const char* mod;
    const char* twice;  // empty: the list is accepted
  } cases[] = {{"a,b,a", "a"}, {"b,b", "b"}, {"a,b,b,a", "b"}, {"a, b ,a ", "a"}, {"a,b", ""}, {"a,A", ""},
               {"a", ""}};
  // The name whose repeat comes first is reported: in "a,b,b,a" b repeats at position 3 and a at
  // 4, so b is named. Trimming comes before the comparison, so "a, b ,a " repeats a.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mod);
    journal.clear();
    ::setenv("MOD", c.mod, 1);
    taskrunner::TakeEnvSnapshot();
    const int status = drive([](InstallManager& m) { m.Run(); });
    if (*c.twice) {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(err, std::string("[E] MOD names ") + c.twice + " twice\n");
      EXPECT_TRUE(journal.empty());
    } else {
      // The status is left unchecked here: "a,A" passes the duplicate test but A is not registered
      // in this test, so that run may still fail later.
      EXPECT_EQ(err.find("twice"), std::string::npos);
      EXPECT_FALSE(journal.empty());
    }
  }
  EXPECT_FALSE(DuplicateTaskError({}));
  EXPECT_EQ(DuplicateTaskError({"k8s", "tavira", "k8s"}).message(), "MOD names k8s twice");
}

TEST(RegistryTest, UnknownNamesGetEmptyRunnerAndLaterRegistrationsReplace) {
  auto r = taskrunner::NewTask("no-such-task");
  ostool::Context ctx = ostool::Context::Background();
  taskrunner::EnvConfigAdapter cfg;
  auto check = r->PreCheck(ctx, cfg);
  // An error without the skip flag is what the drivers treat as a failed check, so an unknown name
  // cannot pass as skipped.
  EXPECT_FALSE(check.skip);
  EXPECT_EQ(check.err.message(), "runner not supported");
  testutil::FakeCommandRunner commands;
  testutil::TestRun test(cfg, commands);
  EXPECT_EQ(r->RunTask(test.run).message(), "runner not supported");
  EXPECT_FALSE(r->CleanUp(ctx, cfg));

  auto first = std::make_shared<taskrunner::EmptyRunner>();
  auto second = std::make_shared<taskrunner::EmptyRunner>();
  taskrunner::Register("twice", first);
  taskrunner::Register("twice", second);
  // Compares the pointers, so it shows that the second object itself is handed out.
  EXPECT_EQ(taskrunner::NewTask("twice"), second);
}

}  // namespace
}  // namespace orvex::manager
