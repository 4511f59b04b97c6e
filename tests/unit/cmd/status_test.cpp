/*
 * Checks how run records become a component list and how a pod list in JSON becomes the pods that
 * are not ready. step() and record() build the records in memory, and ComponentsFromRecords merges
 * them, newest first, into one entry per component. NotReadyPods is given a literal list in which
 * each unready pod carries its reason in a different place. Neither test needs a cluster.
 */
#include "cmd/status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/status_records.h"

namespace orvex::cmd {
namespace {

using manager::Outcome;

// Builds a step with the four fields set here; an empty parent marks a task's own step, as for
// tavira below.
manager::Step step(std::string name, std::string parent, Outcome o, std::string message = {}) {
  manager::Step s;
  s.name = std::move(name);
  s.parent = std::move(parent);
  s.outcome = o;
  s.message = std::move(message);
  return s;
}

RecordEntry record(std::string id, bool dry, std::vector<manager::Step> steps) {
  RecordEntry r;
  r.id = std::move(id);
  // The id is stored twice, in the entry and in the run it holds, and both must agree.
  r.run.id = r.id;
  r.run.dryRun = dry;
  r.run.steps = std::move(steps);
  return r;
}

TEST(StatusComponents, NewestLiveRunThenDryRunThenNotInstalled) {
  manager::Step redis = step("redis", "tavira", Outcome::Installed);
  manager::Applied a;
  a.objects = {{"apps/v1", "Deployment", "ns", "redis"}};
  // Only the step of run 2 carries applied objects. The resume in run 3 repeats redis as installed
  // but without them, so the result must point to run 2 to find what was applied.
  redis.applied = {a};
  // Newest first: a dry run, a resume, the run that installed redis, an older one.
  const std::vector<RecordEntry> records = {
      record("4", true, {step("tavira", "", Outcome::Planned), step("redis", "tavira", Outcome::Planned),
                         step("pemba", "tavira", Outcome::Planned)}),
      record("3", false, {step("tavira", "", Outcome::Installed),
                          step("redis", "tavira", Outcome::Installed, "installed by the run of 2"),
                          step("mysql", "tavira", Outcome::Failed, "load YAML returns code 1"),
                          step("osmer", "tavira", Outcome::NotRun)}),
      record("2", false, {step("tavira", "", Outcome::Failed), redis}),
      record("1", false, {step("osmer", "tavira", Outcome::Installed), step("extra", "tavira", Outcome::Skipped)}),
  };
  // The second argument lists the known pairs of task and component, and the result keeps their
  // order. "extra" is not among them, only in a record, and comes last.
  const auto got = ComponentsFromRecords(records, {{"k8s", "k8s"}, {"tavira", "tavira"}, {"tavira", "redis"},
                                                   {"tavira", "mysql"}, {"tavira", "osmer"}, {"tavira", "pemba"}});
  struct Want {
    std::string name, task, outcome, run;
    bool dry;
    std::size_t applied;
  };
  // tavira takes live run 3 over the newer dry run 4. osmer was not run in 3, so its state is that
  // of run 1. pemba appears in the dry run alone and is planned, and k8s in no record at all.
  const std::vector<Want> want = {
      {"k8s", "k8s", "not installed", "", false, 0},  {"tavira", "tavira", "installed", "3", false, 0},
      {"redis", "tavira", "installed", "2", false, 1}, {"mysql", "tavira", "failed", "3", false, 0},
      {"osmer", "tavira", "installed", "1", false, 0}, {"pemba", "tavira", "planned", "4", true, 0},
      {"extra", "tavira", "skipped", "1", false, 0},
  };
  // Stops here on a wrong size, since the loop and the two checks after it index got without a
  // bounds check.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].task, want[i].task) << want[i].name;
    EXPECT_EQ(got[i].outcome, want[i].outcome) << want[i].name;
    EXPECT_EQ(got[i].run, want[i].run) << want[i].name;
    EXPECT_EQ(got[i].dryRun, want[i].dry) << want[i].name;
    EXPECT_EQ(got[i].applied.size(), want[i].applied) << want[i].name;
  }
  EXPECT_FALSE(got[6].live());  // skipped: nothing to ask the cluster
  EXPECT_TRUE(got[3].live());   // failed live: its objects are asked after
}

TEST(StatusPods, NotReadyPodsAndTheirReasons) {
  // "ok" is ready and "done" has finished, so neither may be reported. For "pull" the container's
  // ErrImagePull is wanted, not the vaguer ContainersNotReady of the condition. "oom" has no
  // conditions and takes its reason from the terminated container, "evicted" from the pod's
  // status, "unscheduled" from its Ready condition.
  const std::string list = R"({"items": [
    {"metadata": {"name": "ok"}, "spec": {"containers": [{"name": "a"}]},
     "status": {"phase": "Running", "conditions": [{"type": "Ready", "status": "True"}]}},
    {"metadata": {"name": "done"}, "status": {"phase": "Succeeded"}},
    {"metadata": {"name": "pull"}, "spec": {"containers": [{"name": "a"}, {"name": "b"}]},
     "status": {"phase": "Pending", "conditions": [{"type": "Ready", "status": "False", "reason": "ContainersNotReady"}],
                "containerStatuses": [{"name": "a", "ready": true},
                                      {"name": "b", "ready": false, "state": {"waiting": {"reason": "ErrImagePull"}}}]}},
    {"metadata": {"name": "oom"}, "spec": {"containers": [{"name": "a"}]},
     "status": {"phase": "Running", "containerStatuses": [{"name": "a", "ready": false,
                "state": {"terminated": {"reason": "OOMKilled"}}}]}},
    {"metadata": {"name": "evicted"}, "status": {"phase": "Failed", "reason": "Evicted"}},
    {"metadata": {"name": "unscheduled"}, "status": {"phase": "Pending",
     "conditions": [{"type": "Ready", "status": "False", "reason": "Unschedulable"}]}}
  ]})";
  const std::vector<PodNotReady> got = NotReadyPods(list);
  std::vector<std::pair<std::string, std::string>> names;
  for (const PodNotReady& p : got) names.emplace_back(p.name, p.reason);
  EXPECT_EQ(names, (std::vector<std::pair<std::string, std::string>>{
                       {"pull", "ErrImagePull"}, {"oom", "OOMKilled"}, {"evicted", "Evicted"},
                       {"unscheduled", "Unschedulable"}}));
  // Lists all containers of the spec, including "a", which is ready.
  EXPECT_EQ(got[0].containers, (std::vector<std::string>{"a", "b"}));
  // Text that does not parse gives an empty list instead of an exception, so an empty result alone
  // does not prove that all pods are ready.
  EXPECT_TRUE(NotReadyPods("not json").empty());
}

}  // namespace
}  // namespace orvex::cmd
