/*
 * Checks how a run is recorded, summed up, stored and resumed. A test starts a recorder, lets
 * InstallManager drive fake tasks that report to it, then finishes the run and compares the steps,
 * or writes the record to a temporary directory and reads it back. The manager and the recorder
 * meet in a Run object whose exit throws, so the recorder has to outlive the managers using it.
 * Later tests work on a fixed sample run to pin the summary text, the JSON form, file modes,
 * pruning and digests. The resume tests put these together: a failed run is written first, then a
 * new recorder prepares to resume from it before any task is driven.
 */
#include "core/run_record.h"
#include "core/config_digests.h"
#include "core/run_recorder.h"
#include "core/run_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/config_keys.h"
#include "core/install_manager.h"
#include "core/taskrunner.h"
#include "host/capture.h"
#include "host/output.h"
#include "host/sha256.h"
#include "map_config.h"
#include "fake_command_runner.h"
#include "testutil.h"

namespace orvex::manager {
namespace {

using namespace std::chrono_literals;
using taskrunner::Config;
using taskrunner::PreCheckResult;
using testutil::MapConfig;
using testutil::TempDir;

// Carries the exit status out through the manager, including a nested one, to drive().
struct ManagerExited {
  int status;
};

// A runner whose run may call into the test (a nested manager, a non-fatal
// component, a pause) before it returns its result.
class FakeRunner : public taskrunner::TaskRunner {
 public:
  FakeRunner(std::vector<std::string>* journal, std::string name, PreCheckResult check, Error run,
             std::function<void()> during)
      : journal_(journal), name_(std::move(name)), check_(std::move(check)), run_(std::move(run)),
        during_(std::move(during)) {}
  // Cleanup leaves no trace in the journal, so in these tests the journal lists just the tasks
  // that were run.
  Error CleanUp(const ostool::Context&, Config&) override { return {}; }
  PreCheckResult PreCheck(const ostool::Context&, Config&) override { return check_; }
  Error RunTask(taskrunner::Run&) override {
    // Entered before the callback, so a parent stands in the journal ahead of the components its
    // nested manager runs.
    journal_->push_back(name_);
    // Calling an empty std::function would throw std::bad_function_call, and most tasks here have
    // no callback.
    if (during_) during_();
    return run_;
  }

 private:
  std::vector<std::string>* journal_;
  std::string name_;
  PreCheckResult check_;
  Error run_;
  std::function<void()> during_;
};

// The parts of a step that are the same from run to run; start and duration are left out and
// tested on their own.
struct Brief {
  std::string name, parent, outcome, message;
  bool operator==(const Brief&) const = default;
};
// Lets GoogleTest print readable steps when two lists differ, where it would otherwise show raw
// bytes.
std::ostream& operator<<(std::ostream& os, const Brief& b) {
  return os << "{" << b.name << ", " << b.parent << ", " << b.outcome << ", " << b.message << "}";
}

std::vector<Brief> brief(const RunData& run) {
  std::vector<Brief> out;
  for (const Step& s : run.steps) {
    out.push_back({s.name, s.parent, std::string(OutcomeText(s.outcome)), s.message});
  }
  return out;
}

// Holds one run at a time: a recorder, the Run that refers to it and the settings. ResumeTest
// builds on it.
class RunRecordTest : public ::testing::Test {
 protected:
  void SetUp() override { output::Init(false); }
  void TearDown() override { output::Init(true); }

  void add(const std::string& name, PreCheckResult check = {}, Error run = {}, std::function<void()> during = {}) {
    taskrunner::Register(name, std::make_shared<FakeRunner>(&journal, name, check, run, std::move(during)));
  }

  // An empty parent makes a top-level manager. A manager made inside a task is given that task's
  // name, which its steps then carry as their parent.
  InstallManager manager(const std::string& parent = "") {
    InstallManager m(*testRun);
    m.parent = parent;
    return m;
  }

  // Runs f with output captured; the exit status or -1 when f returned.
  template <typename F>
  int drive(F f) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = -1;
    try {
      f();
    } catch (const ManagerExited& e) {
      status = e.status;
    }
    // Reached after a caught exit too, so a capture is never left open for the next drive() or
    // end().
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
    return status;
  }

  // Ends the run as the exit step does, into `dir`; returns the record written.
  RunData end(int status, const std::filesystem::path& dir) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Runs within its own capture, so out and err hold the summary alone and what drive() caught
    // before is replaced.
    EndRun(*rec, status, dir.string());
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
    auto [names, lerr] = ListRecords(dir.string());
    EXPECT_FALSE(lerr);
    // Nothing was written, as after a discarded run in a new directory; an empty RunData is
    // returned.
    if (names.empty()) return {};
    // Records are listed newest first, so the front one is that of the run just ended, provided it
    // was written.
    auto [run, perr] = ParseRecord(testutil::ReadFile(dir / names.front()));
    EXPECT_FALSE(perr) << perr;
    return run;
  }

  // The password is a distinctive text, so a message that leaks it can be told from one that masks
  // it.
  MapConfig cfg{{"K8S_VIP", "10.0.0.5"}, {"DB_PASSWORD", "hunter2-very-secret"}};
  testutil::FakeCommandRunner commands;
  // Has to stay above testRun: members are initialized in the order they are declared, and
  // newRun() dereferences rec.
  std::unique_ptr<RunRecorder> rec = std::make_unique<RunRecorder>();
  types::ImageCache images;
  std::unique_ptr<taskrunner::Run> testRun = newRun();
  // A run of its own, as when the program starts again.
  void fresh() {
    // The recorder is replaced first because newRun() binds the new Run to whatever rec points to
    // at that moment.
    rec = std::make_unique<RunRecorder>();
    testRun = newRun();
  }
  std::unique_ptr<taskrunner::Run> newRun() {
    // The Run refers to the fixture's recorder, and its exit throws, so a fatal task leaves its
    // step open for Finish() to settle.
    return std::make_unique<taskrunner::Run>(taskrunner::Run{cfg, ostool::Context::Background(), commands,
                                                             "/usr/local/bin/kubectl ", *rec, images,
                                                             [](int status) { throw ManagerExited{status}; }});
  }
  std::vector<std::string> journal;
  std::string out, err;
};

// Each outcome as the check driver leaves it: skipped with the check's message,
// installed, failed with the error text, and not run for what came after.
TEST_F(RunRecordTest, PreCheckDriverRecordsEveryOutcome) {
  add("rr-a");
  add("rr-off", {true, Error("RR_ENABLED not configured")});
  add("rr-broken", {}, Error("apply failed: exit status 1"));
  // Comes after the failing task, so its check passes but its run is not reached.
  add("rr-later");
  rec->Start({"orvex-installer", "install"}, "install", false);
  InstallManager m = manager();
  EXPECT_EQ(drive([&] { m.RunTaskWithPreCheck({"rr-a", "rr-off", "rr-broken", "rr-later"}); }), 1);
  // Finish() is given the exit status and hands the run over once; a second call yields nothing,
  // as the last check shows.
  std::optional<RunData> run = rec->Finish(1);
  ASSERT_TRUE(run);
  EXPECT_EQ(brief(*run), (std::vector<Brief>{{"rr-a", "", "installed", ""},
                                              {"rr-off", "", "skipped", "RR_ENABLED not configured"},
                                              {"rr-broken", "", "failed", "apply failed: exit status 1"},
                                              {"rr-later", "", "not run", ""}}));
  // The task list is what was asked for, so it keeps the skipped task and the one that did not
  // run.
  EXPECT_EQ(run->tasks, (std::vector<std::string>{"rr-a", "rr-off", "rr-broken", "rr-later"}));
  EXPECT_TRUE(run->steps[0].start && run->steps[2].start);
  EXPECT_FALSE(run->steps[3].start) << "a step that never ran has no start";
  EXPECT_EQ(run->exitStatus, 1);
  EXPECT_FALSE(rec->Finish(1)) << "the run ends once";
}

TEST_F(RunRecordTest, SingleTaskDriverAndFailedCheck) {
  add("rr-single");
  add("rr-badcheck", {false, Error("bad input")});
  rec->Start({"orvex-installer", "install", "x"}, "install x", false);
  // Two managers report to the same recorder one after the other, and their steps end up in one
  // run.
  EXPECT_EQ(drive([&] { manager().RunTask("rr-single"); }), -1);
  EXPECT_EQ(drive([&] { manager().RunTask("rr-badcheck"); }), 1);
  // The console line leaves out the reason, while the record below keeps "bad input" as the step's
  // message.
  EXPECT_EQ(err, "[E] rr-badcheck exits \n") << "the Parts' lines stay";
  RunData run = *rec->Finish(1);
  EXPECT_EQ(brief(run), (std::vector<Brief>{{"rr-single", "", "installed", ""},
                                             {"rr-badcheck", "", "failed", "bad input"}}));
  EXPECT_EQ(run.tasks, (std::vector<std::string>{"rr-single"})) << "the first task list counts";
}

// tavira's manager runs inside the tavira task and ends the process itself when a
// component fails: the component fails with its error, tavira (still open) fails
// with the exit, and the components carry tavira as their parent.
TEST_F(RunRecordTest, ComponentsOfANestedManager) {
  add("rr-c1");
  add("rr-c2", {}, Error("helm install failed"));
  add("rr-c3");
  // The callback acts as a task that installs components with a manager of its own. When rr-c2
  // fails, the exception passes through both managers, so nothing reports a result for rr-orch.
  add("rr-orch", {}, {}, [&] { manager("rr-orch").RunTaskWithPreCheck({"rr-c1", "rr-c2", "rr-c3"}); });
  add("rr-first");
  rec->Start({"orvex-installer", "install"}, "install", false);
  EXPECT_EQ(drive([&] { manager().RunTaskWithPreCheck({"rr-first", "rr-orch"}); }), 1);
  // Finish() settles the step still open: rr-orch becomes failed, with a message made from the
  // exit status.
  RunData run = *rec->Finish(1);
  EXPECT_EQ(brief(run), (std::vector<Brief>{
                            {"rr-first", "", "installed", ""},
                            {"rr-orch", "", "failed", "the run ended with exit status 1 while this step ran"},
                            {"rr-c1", "rr-orch", "installed", ""},
                            {"rr-c2", "rr-orch", "failed", "helm install failed"},
                            {"rr-c3", "rr-orch", "not run", ""},
                        }));
  // Depth counts from 0 for a top-level task and grows by one with each parent; the summary
  // indents by it.
  EXPECT_EQ(run.steps[1].depth, 0);
  EXPECT_EQ(run.steps[2].depth, 1);
  EXPECT_EQ(run.tasks, (std::vector<std::string>{"rr-first", "rr-orch"})) << "the inner list is not the run's";
  // The open step's time covers its components'.
  EXPECT_GE(run.steps[1].duration, run.steps[2].duration + run.steps[3].duration);
  // The starts are optional values, set for both steps because both were run.
  EXPECT_LE(*run.steps[1].start, *run.steps[2].start);
}

TEST_F(RunRecordTest, NonFatalComponentsAndTheSignalPath) {
  add("rr-mon", {}, {}, [&] {
    // Reported while rr-mon is running, which makes rr-mon the parent. The failure does not
    // spread: rr-mon still counts as installed.
    rec->AddNonFatal("rr-alarm", "exit status 1");
    std::this_thread::sleep_for(30ms);  // a time the step's duration must cover
  });
  // 130 is 128 + 2, the usual status for a process ended by signal 2, and the recorder words the
  // message from it.
  add("rr-hang", {}, {}, [] { throw ManagerExited{130}; });  // as if a signal ended the run here
  rec->Start({"orvex-installer", "install"}, "install", false);
  EXPECT_EQ(drive([&] { manager().RunTaskWithPreCheck({"rr-mon", "rr-hang"}); }), 130);
  RunData run = *rec->Finish(130);
  EXPECT_EQ(brief(run), (std::vector<Brief>{{"rr-mon", "", "installed", ""},
                                             {"rr-alarm", "rr-mon", "failed (not fatal)", "exit status 1"},
                                             {"rr-hang", "", "failed", "interrupted by signal 2"}}));
  EXPECT_EQ(run.steps[1].depth, 1);
  EXPECT_GE(run.steps[0].duration, 30ms);
  // The total covers the whole run from its start, so it cannot be shorter than one of its steps.
  EXPECT_GE(run.total, run.steps[0].duration);
}

TEST_F(RunRecordTest, SecretsAreMaskedInMessages) {
  // The secret stands once after a colon and once in quotes; both are replaced in place and the
  // text around them stays.
  add("rr-leaky", {}, Error("login failed for root:hunter2-very-secret and 'hunter2-very-secret'"));
  rec->Start({"orvex-installer", "install", "mysql"}, "install mysql", false);
  drive([&] { manager().RunTask("rr-leaky"); });
  RunData run = *rec->Finish(1);
  EXPECT_EQ(run.steps[0].message, "login failed for root:****** and '******'");
}

// Two secrets that overlap in a message leave no piece of either.
TEST_F(RunRecordTest, OverlappingSecretsLeaveNoPiece) {
  // The two values share "def". Replacing one after the other in "abcdefxyz" would leave "xyz" or
  // "abc" behind, so the overlapping stretch has to be masked as one.
  cfg.vars["DB_PASSWORD"] = "abcdef";
  cfg.vars["REDIS_PASSWORD"] = "defxyz";
  add("rr-overlap", {}, Error("auth abcdefxyz and defxyz-abcdef"));
  rec->Start({"orvex-installer", "install", "mysql"}, "install mysql", false);
  drive([&] { manager().RunTask("rr-overlap"); });
  RunData run = *rec->Finish(1);
  // The first word becomes a single mask; the second, where the secrets stand side by side with a
  // dash between, becomes two.
  EXPECT_EQ(run.steps[0].message, "auth ****** and ******-******");
}

// A fixed run with each outcome the summary and the record have to show except a fatal failure,
// nested up to depth 2. Tests change their own copy of it.
RunData sampleRun() {
  RunData run;
  run.id = "20240501T101502.123Z-4242";
  run.identity = "install tavira";
  run.command = "/opt/pkg/bin/orvex-installer install tavira";
  run.tasks = {"tavira"};
  run.salt = "00112233445566778899aabbccddeeff";
  // These values stand where the digests go; they are not settings.
  run.config = {{"K8S_VIP", "ab"}, {"DB_PASSWORD", "cd"}};
  run.scratch = "/tmp/4242";
  run.total = 75300ms;
  // The same instant as in the id above, 10:15:02.123 UTC on 1 May 2024, so a step 1000 ms later
  // starts at 10:15:03.123.
  const auto t0 = WallClock::time_point(std::chrono::seconds(1714558502)) + 123ms;
  auto step = [&](std::string name, std::string parent, Outcome o, std::string msg, int depth,
                  std::optional<std::chrono::milliseconds> at, std::chrono::milliseconds d) {
    Step s;
    s.name = std::move(name);
    s.parent = std::move(parent);
    s.outcome = o;
    s.message = std::move(msg);
    s.depth = depth;
    // A step without an offset keeps an empty start, which tells "not run" apart from a step that
    // took 0 ms.
    if (at) s.start = t0 + *at;
    s.duration = d;
    run.steps.push_back(s);
  };
  step("tavira", "", Outcome::Installed, "", 0, 0ms, 75200ms);
  step("harbor", "tavira", Outcome::Installed, "", 1, 1000ms, 62049ms);
  step("nfs-storageclass", "tavira", Outcome::Skipped, "NFS_HOST not configured", 1, 900ms, 0ms);
  step("osmer", "tavira", Outcome::Installed, "", 1, 63100ms, 2000ms);
  step("osmer-alarm", "osmer", Outcome::FailedNotFatal, "exit status 1", 2, 64000ms, 0ms);
  step("irlo", "tavira", Outcome::NotRun, "", 1, std::nullopt, 0ms);
  return run;
}

TEST(RunSummary, LinesForEveryOutcomeAndTheNonFatalWarning) {
  RunData run = sampleRun();
  std::vector<std::string> text;
  // Folds the warning flag into the text, so one comparison covers both the wording and the level
  // of each line.
  for (const SummaryLine& l : Summary(run)) text.push_back((l.warning ? "W " : "I ") + l.text);
  // Names are indented by two more spaces per depth and padded to a common column. The counts add
  // up to the six steps, and the whole-run time is run.total, 75300 ms, not a sum of the steps,
  // whose times overlap.
  EXPECT_EQ(text, (std::vector<std::string>{
                      "I Run summary:",
                      "I   tavira              installed            1m15.2s",
                      "I     harbor            installed            1m02.0s",
                      "I     nfs-storageclass  skipped                 0.0s",
                      "I     osmer             installed               2.0s",
                      "I       osmer-alarm     failed (not fatal)      0.0s",
                      "I     irlo              not run                    -",
                      "I 6 steps: 3 installed, 1 skipped, 1 failed (not fatal), 1 not run; whole run 1m15.3s",
                      "W installed with 1 non-fatal failures: osmer-alarm",
                  }));

  // The last line names the transcript, when the run keeps one.
  run.transcript = "/opt/pkg/bin/logs/runs/20240501T101502.123Z-4242.log";
  EXPECT_EQ(Summary(run).back().text, "transcript: /opt/pkg/bin/logs/runs/20240501T101502.123Z-4242.log");
  // The warning about non-fatal failures is still there, now as the last line but one.
  EXPECT_TRUE(Summary(run).end()[-2].warning);
  run.transcript.clear();

  run.exitStatus = 1;  // a failed run is not "installed with" anything
  // osmer-alarm still failed, but the line that begins with "installed with" would be untrue for a
  // run that ended with status 1.
  EXPECT_FALSE(Summary(run).back().warning);

  // A step an earlier run installed says so instead of a time.
  run.steps[1].installedBy = "20240430T080000.000Z-17";
  // Index 2 is harbor, after the heading and tavira. Its recorded duration is replaced by a dash,
  // since that time was not spent in this run.
  EXPECT_EQ(Summary(run)[2].text,
            "    harbor            installed                  -  (by the run of 20240430T080000.000Z-17)");
}

// Tenths are cut off, not rounded: 59999 ms gives 59.9s, so "60.0s" cannot appear. Below a larger
// unit the smaller ones have two digits, as in 3725300 ms, which is 1h, 2m and 5.3s.
TEST(RunSummary, TimesAndNames) {
  struct Case {
    std::chrono::milliseconds d;
    const char* text;
  } cases[] = {{0ms, "0.0s"}, {49ms, "0.0s"}, {2049ms, "2.0s"}, {59999ms, "59.9s"}, {60000ms, "1m00.0s"},
               {3599900ms, "59m59.9s"}, {3725300ms, "1h02m05.3s"}};
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text) << c.d.count();

  const auto t = WallClock::time_point(std::chrono::seconds(1714558502)) + 7ms;
  EXPECT_EQ(RunId(t, 4242), "20240501T101502.007Z-4242");
  EXPECT_EQ(IsoUtc(t), "2024-05-01T10:15:02.007Z");
  // Names sort in time order, whatever the pid.
  EXPECT_LT(RunId(t, 99999), RunId(t + 1ms, 1));
}

// Pins the key names and forms in the JSON text itself, then reads it back; a round trip alone
// would not notice a key renamed in both the writer and the parser.
TEST(RunRecordJson, FieldsAndRoundTrip) {
  RunData run = sampleRun();
  run.exitStatus = 1;
  const std::string text = RecordJson(run);
  nlohmann::json j = nlohmann::json::parse(text);
  EXPECT_EQ(j["version"], ORVEX_VERSION);
  EXPECT_EQ(j["command"], run.command);
  EXPECT_EQ(j["tasks"], nlohmann::json::array({"tavira"}));
  EXPECT_EQ(j["config"]["salt"], run.salt);
  EXPECT_EQ(j["config"]["digests"]["K8S_VIP"], "ab");
  EXPECT_EQ(j["exit_status"], 1);
  EXPECT_EQ(j["scratch"], "/tmp/4242");
  // Empty values are written as null, so the key is present in each record and a reader need not
  // tell a missing key from an empty one.
  EXPECT_TRUE(j["resumed_from"].is_null());
  EXPECT_TRUE(j["transcript"].is_null());
  const auto& steps = j["steps"];
  ASSERT_EQ(steps.size(), 6u);
  EXPECT_TRUE(steps[0]["parent"].is_null());
  EXPECT_EQ(steps[1]["parent"], "tavira");
  // The sample's start plus this step's offset of 1000 ms, written in UTC with milliseconds.
  EXPECT_EQ(steps[1]["start"], "2024-05-01T10:15:03.123Z");
  EXPECT_EQ(steps[1]["duration_ms"], 62049);
  EXPECT_EQ(steps[2]["message"], "NFS_HOST not configured");
  EXPECT_EQ(steps[4]["outcome"], "failed (not fatal)");
  EXPECT_TRUE(steps[5]["start"].is_null());

  // ParseRecord returns the run and an error; the run is meant for use when the error is empty.
  auto [back, perr] = ParseRecord(text);
  ASSERT_FALSE(perr) << perr;
  EXPECT_EQ(back.identity, "install tavira");
  EXPECT_EQ(back.exitStatus, 1);
  EXPECT_EQ(back.config, run.config);
  EXPECT_EQ(back.salt, run.salt);
  EXPECT_EQ(brief(back), brief(run));

  run.transcript = "/opt/pkg/bin/logs/runs/20240501T101502.123Z-4242.log";
  // The first round trip had no transcript, so the path is tested here on its own.
  EXPECT_EQ(ParseRecord(RecordJson(run)).first.transcript, run.transcript);
}

TEST(RunRecordJson, AnswersAreKeptOnlyWhenGiven) {
  RunData run = sampleRun();
  // Unlike the transcript, an empty list of answers leaves no key at all.
  EXPECT_FALSE(nlohmann::json::parse(RecordJson(run)).contains("answers"));
  run.answers = {{"reinstall harbor in harbor-system", "yes", "terminal"}};
  const nlohmann::json j = nlohmann::json::parse(RecordJson(run));
  EXPECT_EQ(j["answers"], nlohmann::json::parse(
                              R"([{"question": "reinstall harbor in harbor-system", "answer": "yes", "by": "terminal"}])"));
  EXPECT_EQ(ParseRecord(RecordJson(run)).first.answers, run.answers);
}

TEST(RunRecordJson, WhatStepsAppliedRoundTripsAndOlderRecordsLoad) {
  RunData run = sampleRun();
  Applied manifest;
  // The type is not set, so this entry also shows that an Applied is a manifest by default.
  manifest.file = "/tmp/4242/harbor-db.yml_1.tmp";
  // The third field is the namespace; it is empty for the ConfigMap and comes out as null below.
  manifest.objects = {{"apps/v1", "Deployment", "harbor", "harbor-db"}, {"v1", "ConfigMap", "", "harbor-cfg"}};
  Applied chart;
  chart.type = Applied::Type::Helm;
  chart.release = "harbor";
  chart.ns = "harbor";
  Applied sql;
  sql.type = Applied::Type::Sql;
  sql.file = "/tmp/4242/osmer.sql_2.tmp";
  run.steps[1].applied = {manifest, chart, sql};
  const std::string text = RecordJson(run);

  nlohmann::json j = nlohmann::json::parse(text);
  const auto& applied = j["steps"][1]["applied"];
  ASSERT_EQ(applied.size(), 3u);
  EXPECT_EQ(applied[0]["type"], "manifest");
  EXPECT_EQ(applied[0]["objects"][0]["kind"], "Deployment");
  EXPECT_TRUE(applied[0]["objects"][1]["namespace"].is_null());
  // Compares the whole object, so a helm entry may hold no file or objects key, and the sql entry
  // below nothing but its type and file.
  EXPECT_EQ(applied[1], nlohmann::json({{"type", "helm"}, {"release", "harbor"}, {"namespace", "harbor"}}));
  EXPECT_EQ(applied[2], nlohmann::json({{"type", "sql"}, {"file", "/tmp/4242/osmer.sql_2.tmp"}}));
  // A step that applied nothing has an empty list, not null and not a missing key.
  EXPECT_EQ(j["steps"][0]["applied"], nlohmann::json::array());

  auto [back, perr] = ParseRecord(text);
  ASSERT_FALSE(perr) << perr;
  EXPECT_EQ(back.steps[1].applied, run.steps[1].applied);
  EXPECT_EQ(back.steps[1].start, run.steps[1].start);
  EXPECT_FALSE(back.steps[5].start);
  EXPECT_EQ(back.scratch, "/tmp/4242");

  // A record written before steps listed what they applied, and one holding an
  // entry of a type this version does not know.
  j["steps"][1].erase("applied");
  // An entry of an unknown type is passed over and the record still loads, in contrast to an
  // unknown outcome, which makes ParseRecord refuse the record.
  j["steps"][2]["applied"] = nlohmann::json::array({{{"type", "kustomization"}, {"path", "x"}}});
  auto [older, oerr] = ParseRecord(j.dump());
  ASSERT_FALSE(oerr) << oerr;
  EXPECT_TRUE(older.steps[1].applied.empty());
  EXPECT_TRUE(older.steps[2].applied.empty());
}

TEST(RunRecorderApplied, GoesToTheInnermostRunningStep) {
  RunRecorder rec;
  rec.Start({"orvex-installer", "install"}, "install", false);
  Applied before;
  before.file = "/tmp/1/none.yml";
  rec.AddApplied(before);  // no step runs yet: nowhere to go
  // Add() makes the step and returns its index; Open() is what makes it the running step that
  // applied files go to.
  const std::size_t tavira = rec.Add("tavira", "");
  rec.Open(tavira);
  Applied ns;
  ns.file = "/tmp/1/local-path-storage.yaml_1.tmp";
  rec.AddApplied(ns);
  const std::size_t redis = rec.Add("redis", "tavira");
  // tavira is still open, so from here there are two running steps and the inner one receives what
  // is applied.
  rec.Open(redis);
  Applied db;
  db.file = "/tmp/1/redis.yml_2.tmp";
  db.objects = {{"apps/v1", "StatefulSet", "orvex-system", "redis"}};
  rec.AddApplied(db);
  // Closed from the inside out, as a nested manager's component ends before the task that holds
  // it.
  rec.Close(redis, Outcome::Installed);
  rec.Close(tavira, Outcome::Installed);
  std::optional<RunData> run = rec.Finish(0);
  ASSERT_TRUE(run);
  // The entry added before the first step made no step of its own and does not show up under
  // tavira either.
  ASSERT_EQ(run->steps.size(), 2u);
  EXPECT_EQ(run->steps[0].applied, std::vector<Applied>{ns});
  EXPECT_EQ(run->steps[1].applied, std::vector<Applied>{db});
}

TEST(RunRecordJson, BrokenRecordsAreRefused) {
  // In order: empty text, an array instead of an object, then no identity, no exit status, no
  // config, a digest that is not text, no steps, a step without an outcome and one with an unknown
  // outcome.
  const char* cases[] = {
      "",
      "[]",
      R"({"exit_status": 1, "config": {"salt": "s", "digests": {}}, "steps": []})",
      R"({"identity": "install", "config": {"salt": "s", "digests": {}}, "steps": []})",
      R"({"identity": "install", "exit_status": 1, "steps": []})",
      R"({"identity": "install", "exit_status": 1, "config": {"salt": "s", "digests": {"A": 1}}, "steps": []})",
      R"({"identity": "install", "exit_status": 1, "config": {"salt": "s", "digests": {}}})",
      R"({"identity": "install", "exit_status": 1, "config": {"salt": "s", "digests": {}}, "steps": [{"name": "a"}]})",
      R"({"identity": "install", "exit_status": 1, "config": {"salt": "s", "digests": {}},
          "steps": [{"name": "a", "outcome": "done"}]})",
  };
  for (const char* c : cases) EXPECT_TRUE(ParseRecord(c).second) << c;
}

// Records dated in the future (the clock was stepped back since): the new run is
// still the newest, by its sequence, and keeps its record and transcript.
TEST(RunRecordFiles, AClockSteppedBackPrunesByTheRecordsSequence) {
  TempDir tmp;
  const auto dir = tmp / "runs";
  RunData run = sampleRun();
  std::filesystem::create_directory(dir);
  const auto future = WallClock::time_point(std::chrono::seconds(4102444800));  // 2100
  std::vector<std::string> written;
  for (int i = 0; i < 4; ++i) {
    run.id = RunId(future + std::chrono::seconds(i), 200 + i);
    // Written before the record, because WriteRecord also prunes and a transcript goes or stays
    // with its record.
    std::ofstream(dir / (run.id + ".log")) << "transcript";
    // With a limit of 3 the fourth write removes the first record, so three are left when the
    // clock goes back.
    ASSERT_FALSE(WriteRecord(dir.string(), run, 3));
    written.push_back(run.id);
  }
  // Now the clock says 2024.
  run.id = RunId(WallClock::time_point(std::chrono::seconds(1714558502)), 4242);
  std::ofstream(dir / (run.id + ".log")) << "this run's transcript";
  ASSERT_FALSE(WriteRecord(dir.string(), run, 3));

  auto [names, err] = ListRecords(dir.string());
  ASSERT_FALSE(err);
  // Names and sequence disagree here, so both lists are sorted and just the set of files is
  // compared.
  std::sort(names.begin(), names.end());
  const std::vector<std::string> want = {written[2] + ".json", written[3] + ".json", run.id + ".json"};
  std::vector<std::string> sortedWant = want;
  std::sort(sortedWant.begin(), sortedWant.end());
  EXPECT_EQ(names, sortedWant);
  EXPECT_TRUE(std::filesystem::exists(dir / (run.id + ".log")));
  EXPECT_FALSE(std::filesystem::exists(dir / (written[0] + ".log")));
  auto [text, rerr] = ReadRecordFile((dir / (run.id + ".json")).string());
  ASSERT_FALSE(rerr);
  // The sequence goes on from the highest one stored, 4, and not from the number of files, which
  // was 3.
  EXPECT_EQ(ParseRecord(text).first.sequence, 5);

  // Kept to one, a running run's own record stays, wherever it sorts.
  ASSERT_FALSE(PruneRecords(dir.string(), 1, written[2]));
  // The limit of 1 keeps the run with sequence 5, and the id passed in is kept on top of that.
  // written[3] goes although its sequence is higher than that of written[2].
  EXPECT_TRUE(std::filesystem::exists(dir / (run.id + ".json")));
  EXPECT_TRUE(std::filesystem::exists(dir / (written[2] + ".json")));
  EXPECT_TRUE(std::filesystem::exists(dir / (written[2] + ".log")));
  EXPECT_FALSE(std::filesystem::exists(dir / (written[3] + ".json")));
}

TEST(RunRecordFiles, WrittenOwnerOnlyAndPrunedToTheNewest) {
  TempDir tmp;
  const auto dir = tmp / "runs";
  RunData run = sampleRun();
  std::filesystem::create_directory(dir);
  // One record per second, i from 0 to 52. Keeping 50 drops the first three, so the oldest left is
  // i = 3, with pid 103.
  for (int i = 0; i < 53; ++i) {
    run.id = RunId(WallClock::time_point(std::chrono::seconds(1714558502 + i)), 100 + i);
    std::ofstream(dir / (run.id + ".log")) << "transcript";  // goes with its record
    ASSERT_FALSE(WriteRecord(dir.string(), run));
  }
  // Neither this name nor the .bak below has the form of a record or a transcript, so pruning has
  // to leave both alone.
  std::ofstream(dir / "notes.txt") << "kept";
  std::ofstream(dir / "20240501T101502.000Z-1.json.bak") << "kept";
  // Transcripts of runs killed before their record: an old one goes, a newer stays.
  std::ofstream(dir / (RunId(WallClock::time_point(std::chrono::seconds(1714558502 - 5)), 7) + ".log")) << "old";
  // Dated 60 seconds after the first record, and so later than the last one at 52: it may belong
  // to a run still going on, which has no record yet.
  const std::string running = RunId(WallClock::time_point(std::chrono::seconds(1714558502 + 60)), 8) + ".log";
  std::ofstream(dir / running) << "running";
  ASSERT_FALSE(PruneRecords(dir.string(), 50));

  auto [names, err] = ListRecords(dir.string());
  ASSERT_FALSE(err);
  ASSERT_EQ(names.size(), 50u);
  EXPECT_EQ(names.front(), RunId(WallClock::time_point(std::chrono::seconds(1714558502 + 52)), 152) + ".json");
  EXPECT_EQ(names.back(), RunId(WallClock::time_point(std::chrono::seconds(1714558502 + 3)), 103) + ".json");
  EXPECT_TRUE(std::filesystem::exists(dir / "notes.txt"));
  EXPECT_TRUE(std::filesystem::exists(dir / "20240501T101502.000Z-1.json.bak"));
  int transcripts = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    // The running transcript is the one that may stand without a record, so it is left out of the
    // pairing check.
    if (e.path().extension() != ".log" || e.path().filename() == running) continue;
    ++transcripts;
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(e.path()).replace_extension(".json"))) << e.path();
  }
  EXPECT_EQ(transcripts, 50);
  EXPECT_TRUE(std::filesystem::exists(dir / running));

  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The directory was made above with the default mode, so 0700 is the work of WriteRecord.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / names.front()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    // A leftover .tmp name would mean that a write had ended without its temporary file being
    // renamed or removed.
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

TEST(RunRecordFiles, UnsafeDirectoriesAreRefused) {
  TempDir tmp;
  std::filesystem::create_directory(tmp / "elsewhere");
  std::filesystem::create_directory_symlink(tmp / "elsewhere", tmp / "runs");
  // The records directory is itself a symbolic link and is refused; the next check shows that
  // nothing was written through it to the target.
  EXPECT_TRUE(WriteRecord((tmp / "runs").string(), sampleRun()));
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "elsewhere"));

  // A directory of ours left open to others is closed before anything is written.
  std::filesystem::create_directory(tmp / "open");
  ::chmod((tmp / "open").c_str(), 0777);
  // Writing succeeds after the mode is tightened to 0700. Resuming is stricter and refuses a
  // directory that others can write to.
  EXPECT_FALSE(WriteRecord((tmp / "open").string(), sampleRun()));
  struct stat st {};
  ::stat((tmp / "open").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(RunRecordDigests, SaltedPerKeyAndNeverTheValue) {
  MapConfig cfg{{"DB_PASSWORD", "same"}, {"REDIS_PASSWORD", "same"}, {"K8S_VIP", "10.0.0.5"}};
  auto a = ConfigDigests(cfg, "salt-a");
  // The same salt and settings have to give the same digests, or a later run could not tell which
  // keys changed.
  EXPECT_EQ(a, ConfigDigests(cfg, "salt-a"));
  // Keys without a value get a digest too, so setting one later shows as a change.
  EXPECT_EQ(a.size(), taskrunner::KnownKeys().size());
  EXPECT_NE(a["DB_PASSWORD"], a["REDIS_PASSWORD"]) << "equal values of two keys do not show";
  EXPECT_NE(a["DB_PASSWORD"], ConfigDigests(cfg, "salt-b")["DB_PASSWORD"]);
  EXPECT_NE(a["DB_PASSWORD"], ostool::Sha256Hex("same")) << "not a plain hash of the value";
  EXPECT_EQ(NewSalt().size(), 32u);
  EXPECT_NE(NewSalt(), NewSalt());

  MapConfig changed = cfg;
  changed.vars["REDIS_PASSWORD"] = "other";
  // MOD had no value before, so this is the step from unset to set; ChangedKeys returns the names
  // in sorted order.
  changed.vars["MOD"] = "harbor";
  EXPECT_EQ(ChangedKeys(a, ConfigDigests(changed, "salt-a")), (std::vector<std::string>{"MOD", "REDIS_PASSWORD"}));
  auto fewer = a;
  // A key that one side lacks counts as changed, so a key added to the program after a record was
  // written is reported.
  fewer.erase("K8S_VIP");
  EXPECT_EQ(ChangedKeys(fewer, a), (std::vector<std::string>{"K8S_VIP"}));
}

// The mask covers the value both as an argument of its own and after "=", and the flag name stays
// readable. Arguments that are empty or hold blanks are quoted, so the line can be pasted into a
// shell.
TEST(RunRecordCommandLine, SecretFlagValuesAreMasked) {
  struct Case {
    std::vector<std::string> argv;
    const char* want;
  } cases[] = {
      {{"./orvex-installer", "install", "tavira"}, "./orvex-installer install tavira"},
      {{"bin/orvex-installer", "install", "--business_masters", R"([{"password":"pw"}])", "--mod", "k8s"},
       "bin/orvex-installer install --business_masters ****** --mod k8s"},
      {{"orvex-installer", "install", "--business_masters=[x]", "--k8s_vip=10.0.0.5"},
       "orvex-installer install --business_masters=****** --k8s_vip=10.0.0.5"},
      {{"orvex-installer", "install", "--mod", "k8s, tavira", "--hostname", ""},
       "orvex-installer install --mod 'k8s, tavira' --hostname ''"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskedCommandLine(c.argv), c.want);
}

// ---------------------------------------------------------------------------
// Resume

class ResumeTest : public RunRecordTest {
 protected:
  // One finished run of `identity` recorded into dir.
  void record(const std::string& identity, int status, std::vector<std::pair<std::string, std::string>> installed,
              const MapConfig& config, bool dryRun = false) {
    // A recorder of its own, apart from the fixture's rec, so a test can lay down earlier runs
    // before it starts the one it resumes.
    RunRecorder r;
    r.Start({"orvex-installer"}, identity, dryRun);
    // Stores what the digests are made from; resuming compares them with the settings of the new
    // run.
    r.CaptureConfig(config);
    for (const auto& [parent, name] : installed) {
      // The parent is part of a step's identity, so the same name can be recorded at the top level
      // and under rr-orch.
      std::size_t i = r.Add(name, parent);
      r.Open(i);
      r.Close(i, Outcome::Installed);
    }
    // Each recorded run also holds this failed step, whatever its status, so there is something
    // left to run on a resume.
    std::size_t f = r.Add("rr-dunmo", "rr-orch");
    r.Open(f);
    r.Close(f, Outcome::Failed, "boom");
    RunData run = *r.Finish(status);
    ASSERT_FALSE(WriteRecord(dir.string(), run));
    // The last id is that of the newest record, which the tests expect to find in the messages.
    ids.push_back(run.id);
    std::this_thread::sleep_for(2ms);  // the next record is newer
  }

  TempDir tmp;
  // Not created here: the first WriteRecord makes it, and until then there are no records to find.
  std::filesystem::path dir = tmp / "runs";
  std::vector<std::string> ids;
};

TEST_F(ResumeTest, Decisions) {
  MapConfig changed = cfg;
  changed.vars["DB_PASSWORD"] = "another-secret";
  // Two keys differ, so the message has to list both, in sorted order.
  changed.vars["K8S_VIP"] = "10.0.0.6";

  struct Case {
    const char* what;
    std::function<void()> setup;
    const char* identity;
    bool dryRun;
    std::string error;  // empty: resumes
  } cases[] = {
      {"no record", [] {}, "install tavira", false, "nothing to resume: no run of install tavira is recorded"},
      {"newest succeeded", [&] {
         // The failed run comes first and the successful one after it: the newest decides, and the
         // older failure is not taken up again.
         record("install tavira", 1, {}, cfg);
         record("install tavira", 0, {}, cfg);
       }, "install tavira", false, "nothing to resume: the last run of install tavira (%s) succeeded"},
      {"other commands and modes do not count", [&] {
         // Two newer successes follow the failed run, one of another command and one a dry run. If
         // either counted, the resume would be refused.
         record("install tavira", 1, {}, cfg);
         record("install", 0, {}, cfg);
         record("install tavira", 0, {}, cfg, true);
       }, "install tavira", false, ""},
      {"dry runs resume dry runs", [&] { record("install tavira", 1, {}, cfg); },
       "install tavira", true, "nothing to resume: no run of install tavira --dry-run is recorded"},
      {"changed keys", [&] { record("install tavira", 1, {}, changed); }, "install tavira", false,
       "cannot resume the run of %s: configuration changed since: DB_PASSWORD, K8S_VIP"},
  };
  for (const Case& c : cases) {
    // Each case starts without records, or those of the case before would be found as the newest.
    std::filesystem::remove_all(dir);
    ids.clear();
    c.setup();
    RunRecorder r;
    r.Start({"orvex-installer"}, c.identity, c.dryRun);
    Error e = r.PrepareResume(cfg, dir.string());
    if (c.error.empty()) {
      EXPECT_FALSE(e) << c.what << ": " << e;
      continue;
    }
    std::string want = c.error;
    // The id is known only after setup has run, so it is filled in here.
    if (want.find("%s") != std::string::npos) want = Sprintf(want, ids.back());
    EXPECT_EQ(e.message(), want) << c.what;
    // The message names the keys that changed and must not carry their values.
    EXPECT_EQ(e.message().find("another-secret"), std::string::npos);
  }
}

// Digests are HMACs under the host's key, which is made once, owner-only, beside
// the records; records written before it (plain salted SHA-256, no scheme) still
// resume and still name the keys that changed.
TEST_F(ResumeTest, DigestsUnderTheHostKeyAndOlderPlainRecords) {
  record("install tavira", 1, {}, cfg);
  const std::filesystem::path recordPath = dir / (ids.back() + ".json");
  auto [run, perr] = ParseRecord(testutil::ReadFile(recordPath));
  ASSERT_FALSE(perr) << perr;
  // The key was made when record() wrote the run. Getting the same one back is what lets the
  // digests be computed again below.
  auto [key, kerr] = DigestKey(dir.string());
  ASSERT_FALSE(kerr) << kerr;
  ASSERT_EQ(key.size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat((dir / ".digest-key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(run.digestScheme, kHmacScheme);
  EXPECT_EQ(run.config, ConfigDigests(cfg, run.salt, key));
  // Without the key the digests are the older plain ones, so this shows that the key was really
  // used.
  EXPECT_NE(run.config, ConfigDigests(cfg, run.salt));
  // The hashed text is salt, NUL, key name, NUL, value. Without the separators a name "AB" with
  // value "C" would give the same text as "A" with "BC".
  EXPECT_EQ(run.config["K8S_VIP"],
            ostool::HmacSha256Hex(key, run.salt + std::string(1, '\0') + "K8S_VIP" + std::string(1, '\0') + "10.0.0.5"));
  EXPECT_EQ(DigestKey(dir.string()).first, key) << "made once";

  // The same record as older versions wrote it.
  nlohmann::json j = nlohmann::json::parse(testutil::ReadFile(recordPath));
  // A record without a scheme is read as plain salted digests, so the digests have to be replaced
  // along with it; keeping the HMAC ones would show each key as changed.
  j["config"].erase("scheme");
  for (const auto& [k, v] : ConfigDigests(cfg, run.salt)) j["config"]["digests"][k] = v;
  // The mode is set to 0600 right after, since a record writable by group or others would be
  // refused for that reason and not for its content.
  testutil::WriteFile(recordPath, j.dump());
  ::chmod(recordPath.c_str(), 0600);
  {
    RunRecorder r;
    r.Start({"orvex-installer"}, "install tavira", false);
    EXPECT_FALSE(r.PrepareResume(cfg, dir.string()));
  }
  // The unchanged settings resumed above; with one changed key the old record still has to name
  // exactly that key.
  MapConfig changed = cfg;
  changed.vars["K8S_VIP"] = "10.0.0.6";
  RunRecorder r;
  r.Start({"orvex-installer"}, "install tavira", false);
  EXPECT_EQ(r.PrepareResume(changed, dir.string()).message(),
            "cannot resume the run of " + ids.back() + ": configuration changed since: K8S_VIP");

  // A key file that is not ours alone is refused, not used.
  ASSERT_EQ(::chmod((dir / ".digest-key").c_str(), 0644), 0);
  // Read permission for others is enough to refuse the key, while for a record the tests look at
  // write permission.
  EXPECT_TRUE(DigestKey(dir.string()).second);
}

// Records are read only as they are written: a record or records directory open
// to others' writes (or of another user) is refused, and nothing resumes.
TEST_F(ResumeTest, RecordsOpenToOthersAreRefused) {
  record("install tavira", 1, {{"", "rr-k8s"}}, cfg);
  const std::filesystem::path recordPath = dir / (ids.back() + ".json");
  // 0620 gives write access to the group alone, which is refused as well. The error names the path
  // at fault, the record or its directory.
  struct Case {
    std::filesystem::path path;
    mode_t mode, restore;
    std::string why;
  } cases[] = {
      {recordPath, 0666, 0600, recordPath.string() + " is writable by group or others"},
      {recordPath, 0620, 0600, recordPath.string() + " is writable by group or others"},
      {dir, 0777, 0700, "run records: " + dir.string() + " is writable by group or others"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
    RunRecorder r;
    r.Start({"orvex-installer"}, "install tavira", false);
    EXPECT_EQ(r.PrepareResume(cfg, dir.string()).message(), "cannot resume: " + c.why);
    // A refused resume must leave nothing behind, or steps would be skipped on the word of a
    // record that was not accepted.
    EXPECT_FALSE(r.InstalledBefore("rr-k8s", ""));
    // Put back before the next case, so that each case fails for its own path.
    ASSERT_EQ(::chmod(c.path.c_str(), c.restore), 0);
  }
  // With the modes restored the same record resumes, so the refusals above came from the modes and
  // nothing else.
  RunRecorder r;
  r.Start({"orvex-installer"}, "install tavira", false);
  EXPECT_FALSE(r.PrepareResume(cfg, dir.string()));
  EXPECT_TRUE(r.InstalledBefore("rr-k8s", ""));
}

// The installed steps of the newest failed run are skipped with their line, the
// rest runs; the skip is recorded as installed, so resuming again skips them too.
TEST_F(ResumeTest, InstalledStepsAreSkippedAndStaySkipped) {
  add("rr-k8s");
  add("rr-c1");
  add("rr-c2");
  add("rr-dunmo", {}, Error("boom"));
  // The nested manager reports to the same recorder, so it also sees which of its components were
  // installed before.
  add("rr-orch", {}, {}, [&] { manager("rr-orch").RunTaskWithPreCheck({"rr-c1", "rr-c2", "rr-dunmo"}); });
  // rr-dunmo installed as a task of its own says nothing of rr-dunmo under rr-orch.
  record("install", 1, {{"", "rr-k8s"}, {"rr-orch", "rr-c1"}, {"rr-orch", "rr-c2"}, {"", "rr-dunmo"}}, cfg);
  const std::string first = ids.back();

  rec->Start({"orvex-installer", "install", "--resume"}, "install", false);
  // Has to come after Start() and before the tasks are driven, since the drivers ask the recorder
  // which steps to skip.
  ASSERT_FALSE(rec->PrepareResume(cfg, dir.string()));
  EXPECT_EQ(drive([&] { manager().RunTaskWithPreCheck({"rr-k8s", "rr-orch"}); }), 1);
  // rr-orch was not recorded as installed, so it runs again and goes through its components; of
  // these just rr-dunmo is left to run.
  EXPECT_EQ(journal, (std::vector<std::string>{"rr-orch", "rr-dunmo"}));
  EXPECT_NE(out.find("[I] rr-k8s was installed by the run of " + first + ", skipping\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[I] rr-c1 was installed by the run of " + first + ", skipping\n"), std::string::npos);
  // A step installed before is not even checked, so its check cannot fail the resumed run.
  EXPECT_EQ(out.find("Checking rr-k8s"), std::string::npos);
  EXPECT_EQ(out.find("Checking rr-c1"), std::string::npos);
  EXPECT_NE(out.find("[I] Checking rr-dunmo \n"), std::string::npos);
  RunData run = end(1, dir);
  const std::string by = "installed by the run of " + first;
  // The link to the earlier run is kept in the record, next to the skipped steps that name it in
  // their message.
  EXPECT_EQ(run.resumedFrom, first);
  EXPECT_EQ(brief(run), (std::vector<Brief>{
                            {"rr-k8s", "", "installed", by},
                            {"rr-orch", "", "failed", "the run ended with exit status 1 while this step ran"},
                            {"rr-c1", "rr-orch", "installed", by},
                            {"rr-c2", "rr-orch", "installed", by},
                            {"rr-dunmo", "rr-orch", "failed", "boom"}}));

  // Resuming the resumed run skips the same steps again.
  const std::string second = ListRecords(dir.string()).first.front().substr(0, first.size());
  // Makes sure that the newest record is that of the resumed run; otherwise the rest would just
  // repeat the first resume.
  ASSERT_NE(second, first);
  fresh();
  journal.clear();
  rec->Start({"orvex-installer", "install", "--resume"}, "install", false);
  ASSERT_FALSE(rec->PrepareResume(cfg, dir.string()));
  drive([&] { manager().RunTaskWithPreCheck({"rr-k8s", "rr-orch"}); });
  EXPECT_EQ(journal, (std::vector<std::string>{"rr-orch", "rr-dunmo"}));
  // The line names the second run, the one resumed from, although the step was really installed in
  // the first.
  EXPECT_NE(out.find("[I] rr-c2 was installed by the run of " + second + ", skipping\n"), std::string::npos);
}

// What the exit step prints and writes, success and failure.
TEST_F(RunRecordTest, EndOfRunPrintsSummaryThenTheResumeLine) {
  TempDir tmp;
  add("rr-ok");
  add("rr-bad", {}, Error("boom"));
  rec->Start({"/opt/pkg/bin/orvex-installer", "install", "--business_masters", "[pw]"}, "install", false);
  drive([&] { manager().RunTaskWithPreCheck({"rr-ok", "rr-bad"}); });
  RunData run = end(1, tmp / "runs");
  EXPECT_EQ(run.exitStatus, 1);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // The heading, two steps, the counts and the resume line.
  ASSERT_EQ(lines.size(), 5u) << out;
  EXPECT_EQ(lines[0], "[I] Run summary:");
  // Compares the start of the line because the time at its end differs from run to run.
  EXPECT_EQ(lines[1].rfind("[I]   rr-ok   installed", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("[I]   rr-bad  failed", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3].rfind("[I] 2 steps: 1 installed, 1 failed; whole run ", 0), 0u) << lines[3];
  // The secret flag stays masked here as well, so its value has to be put back by hand before the
  // line can be used. --resume is added at the end.
  EXPECT_EQ(lines[4], "[I] resume with: /opt/pkg/bin/orvex-installer install --business_masters ****** --resume");
  EXPECT_EQ(err, "");

  fresh();
  rec->Start({"orvex-installer", "install", "--resume"}, "install", false);
  // PrepareResume was not called, so the --resume in the arguments has no effect by itself and
  // rr-ok is run.
  drive([&] { manager().RunTask("rr-ok"); });
  run = end(0, tmp / "runs");
  EXPECT_EQ(run.exitStatus, 0);
  // There is nothing to resume after a success, so the line is left out.
  EXPECT_EQ(out.find("resume with"), std::string::npos);
  EXPECT_EQ(out.rfind("[I] Run summary:\n", 0), 0u);

  // A discarded run (a refused resume) prints and keeps nothing.
  fresh();
  rec->Start({"orvex-installer", "install", "--resume"}, "install", false);
  // Called after Start(), when the run exists but must not count: a refused resume written as the
  // newest record would hide the failed run behind it.
  rec->Discard();
  const auto before = ListRecords((tmp / "runs").string()).first;
  // The returned record is ignored: nothing new was written, so it is the one of the run before.
  end(1, tmp / "runs");
  EXPECT_EQ(out, "");
  EXPECT_EQ(ListRecords((tmp / "runs").string()).first, before);
}

}  // namespace
}  // namespace orvex::manager
