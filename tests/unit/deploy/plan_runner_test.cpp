/*
 * Checks how kubectl diff output becomes plan steps. ReadKubectlDiff is tested alone on a
 * handwritten diff, for splitting, counting and the masking of Secrets. PlanRunner is then driven
 * through a scripted reader that records each command and returns a prepared result, so neither
 * kubectl nor helm runs. The same diff text feeds both halves.
 */
#include "deploy/plan_runner.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testutil.h"

namespace orvex::common {
namespace {

// Written out by hand in the form kubectl diff prints: one "diff -u -N" block per
// object that differs, its files named <group.>version.Kind.namespace.name.
const char* kDiff =
    "diff -u -N /tmp/LIVE-1/v1.ConfigMap.orvex-system.nginx /tmp/MERGED-2/v1.ConfigMap.orvex-system.nginx\n"
    "--- /tmp/LIVE-1/v1.ConfigMap.orvex-system.nginx\t2026-12-18 10:00:00.000000000 +0000\n"
    "+++ /tmp/MERGED-2/v1.ConfigMap.orvex-system.nginx\t2026-12-18 10:00:00.000000000 +0000\n"
    "@@ -1,6 +1,6 @@\n"
    " apiVersion: v1\n"
    " data:\n"
    "-  worker_processes: \"2\"\n"
    "+  worker_processes: \"4\"\n"
    "+  keepalive: \"65\"\n"
    " kind: ConfigMap\n"
    "diff -u -N /tmp/LIVE-1/networking.k8s.io.v1.Ingress.orvex-system.console.v2 "
    "/tmp/MERGED-2/networking.k8s.io.v1.Ingress.orvex-system.console.v2\n"
    "--- /tmp/LIVE-1/networking.k8s.io.v1.Ingress.orvex-system.console.v2\t2026-12-18 10:00:00 +0000\n"
    "+++ /tmp/MERGED-2/networking.k8s.io.v1.Ingress.orvex-system.console.v2\t2026-12-18 10:00:00 +0000\n"
    "@@ -0,0 +1,4 @@\n"
    "+apiVersion: networking.k8s.io/v1\n"
    "+kind: Ingress\n"
    "+metadata:\n"
    "+  name: console.v2\n"
    "diff -u -N /tmp/LIVE-1/rbac.authorization.k8s.io.v1.ClusterRole..reader /tmp/MERGED-2/rbac.authorization.k8s.io.v1.ClusterRole..reader\n"
    "--- /tmp/LIVE-1/rbac.authorization.k8s.io.v1.ClusterRole..reader\t2026-12-18 10:00:00 +0000\n"
    "+++ /tmp/MERGED-2/rbac.authorization.k8s.io.v1.ClusterRole..reader\t2026-12-18 10:00:00 +0000\n"
    "@@ -3,3 +3,3 @@\n"
    "-  verbs: [get]\n"
    "+  verbs: [get, list]\n"
    "diff -u -N /tmp/LIVE-1/v1.Secret.orvex-system.db /tmp/MERGED-2/v1.Secret.orvex-system.db\n"
    "--- /tmp/LIVE-1/v1.Secret.orvex-system.db\t2026-12-18 10:00:00 +0000\n"
    "+++ /tmp/MERGED-2/v1.Secret.orvex-system.db\t2026-12-18 10:00:00 +0000\n"
    "@@ -1,8 +1,8 @@\n"
    " apiVersion: v1\n"
    " data:\n"
    "-  password: b2rbMWMiH9NtoL==\n"
    "+  password: bmI6NUZmL6BptB==\n"
    "   user: cm9vdA==\n"
    " kind: Secret\n"
    " metadata:\n"
    "   name: db\n"
    " stringData:\n"
    "+  token: plain-new-token\n";

TEST(ReadKubectlDiff, EachObjectWithItsKindNameAndChange) {
  const std::vector<DiffObject> objects = ReadKubectlDiff(kDiff);
  ASSERT_EQ(objects.size(), 4u);
  struct Want {
    const char* kind;
    const char* ns;
    const char* name;
    bool created;
    // Counts added and removed lines without the "---" and "+++" headers or the context: the
    // ConfigMap has one "-" and two "+" lines, so 3.
    int lines;
  };
  // Group and name may both hold dots, so counting dots from either end would misread
  // "networking.k8s.io.v1.Ingress.orvex-system.console.v2". The cluster-wide ClusterRole has
  // nothing between its two dots, hence the empty namespace.
  const Want want[] = {{"ConfigMap", "orvex-system", "nginx", false, 3},
                       {"Ingress", "orvex-system", "console.v2", true, 4},
                       {"ClusterRole", "", "reader", false, 2},
                       {"Secret", "orvex-system", "db", false, 3}};
  // The size assertion above keeps this index inside the four entries of want.
  for (std::size_t i = 0; i < objects.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(objects[i].kind, want[i].kind);
    EXPECT_EQ(objects[i].ns, want[i].ns);
    EXPECT_EQ(objects[i].name, want[i].name);
    EXPECT_EQ(objects[i].created, want[i].created);
    EXPECT_EQ(objects[i].lines, want[i].lines);
  }
  EXPECT_NE(objects[0].diff.find("+  keepalive: \"65\"\n"), std::string::npos);
  EXPECT_EQ(objects[0].diff.find("Secret"), std::string::npos) << "each object keeps its own part";
}

TEST(ReadKubectlDiff, ASecretsValuesAreMaskedAndItsShapeKept) {
  // The Secret is the last block of kDiff. The string is copied because the returned vector is
  // gone after this statement.
  const std::string diff = ReadKubectlDiff(kDiff).back().diff;
  // These values stand on removed, added and context lines, under both data and stringData.
  for (const char* value : {"b2rbMWMiH9NtoL==", "bmI6NUZmL6BptB==", "cm9vdA==", "plain-new-token"}) {
    EXPECT_EQ(diff.find(value), std::string::npos) << value;
  }
  // The diff marker, indentation and key survive. The unchanged user line is masked too, since
  // base64 only encodes a value.
  EXPECT_NE(diff.find("-  password: ******\n+  password: ******\n   user: ******\n"), std::string::npos) << diff;
  EXPECT_NE(diff.find("+  token: ******\n"), std::string::npos) << diff;
  // In the diff, metadata lies between data and stringData, so masking has to stop for it and
  // start again afterwards.
  EXPECT_NE(diff.find("   name: db\n"), std::string::npos) << "metadata stays readable";
}

TEST(ReadKubectlDiff, NoDiffNoObjects) {
  EXPECT_TRUE(ReadKubectlDiff("").empty());
  // Text ahead of the first "diff" line belongs to no object and is dropped.
  EXPECT_TRUE(ReadKubectlDiff("some warning before any diff\n").empty());
}

// The runner against a scripted reader: what it asks and what it keeps.
class PlanRunnerTest : public ::testing::Test {
 protected:
  // The reader looks at answers on every call, so a test can replace a result between two calls on
  // the same runner.
  PlanRunner runner{[this](const std::string& cmd, std::chrono::seconds) {
                      asked.push_back(cmd);
                      // The map is walked in key order, so when several needles occur in a command
                      // the smallest one wins.
                      for (const auto& [needle, answer] : answers) {
                        if (cmd.find(needle) != std::string::npos) return answer;
                      }
                      // A command without a scripted answer succeeds with empty output.
                      return ostool::StringResult{0, "", "", {}};
                    },
                    "kubectl"};
  std::vector<std::string> asked;
  std::map<std::string, ostool::StringResult> answers;
  testutil::TempDir dir{"orvex-plan-"};

  // The returned path ends up in the kubectl command, which lets the bare file name serve as the
  // needle in answers.
  std::string manifest(const std::string& name, const std::string& text) {
    const std::string path = dir.str() + "/" + name;
    testutil::WriteFile(path, text);
    return path;
  }
};

TEST_F(PlanRunnerTest, ObjectsNotInTheDiffAreUnchangedAndAFailedDiffIsAnError) {
  const std::string file = manifest("app.yml",
                                    "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: nginx\n  namespace: orvex-system\n"
                                    "---\napiVersion: v1\nkind: Service\nmetadata:\n  name: web\n");
  // kubectl diff exits with 1 when it finds differences, so this result must count as success
  // despite its Error.
  answers["app.yml"] = {1, kDiff, "", Error("exit status 1")};
  runner.Begin("web");
  ASSERT_FALSE(runner.Apply(ostool::Context::Background(), {{file}, {"/pkg/app.yml"}, {"kubectl apply"}, {}}));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].find("kubectl diff -f "), std::string::npos) << asked[0];
  const std::vector<PlanStep>& steps = runner.Tasks().back().steps;
  // Four steps come from the diff and one from the manifest's Service, which the diff lacks. The
  // manifest's ConfigMap is already in the diff and gets no second step.
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(steps[0].action, "change");
  EXPECT_EQ(steps[1].action, "create");
  EXPECT_EQ(steps.back().action, "unchanged");
  EXPECT_EQ(steps.back().objectKind, "Service");
  EXPECT_EQ(steps.back().name, "web");

  // An exit status above 1 means that kubectl diff itself failed.
  answers["app.yml"] = {2, "", "error: unable to recognize\n", Error("exit status 2")};
  const Error err = runner.Apply(ostool::Context::Background(), {{file}, {"/pkg/app.yml"}, {"kubectl apply"}, {}});
  // The message joins the command and the trimmed stderr, leaving out "exit status 2".
  EXPECT_EQ(err.message(), "kubectl diff -f " + file + ": error: unable to recognize");
  ASSERT_EQ(err.hints().size(), 1u);
  // The hint leads from the rendered file back to its template.
  EXPECT_EQ(err.hints()[0], "file: " + file + " (rendered from /pkg/app.yml)");
}

TEST_F(PlanRunnerTest, AReleaseIsReinstalledOnlyWhenHelmKnowsIt) {
  answers["status harbor"] = {0, "{\"name\": \"harbor\", \"info\": {\"status\": \"deployed\"}}", "", {}};
  // A failed status saying "not found" means the release is absent: Chart still returns no error
  // and plans an install.
  answers["status redis"] = {1, "", "Error: release: not found\n", Error("exit status 1")};
  runner.Begin("charts");
  for (const char* release : {"harbor", "redis"}) {
    taskrunner::ChartStep step;
    step.release = release;
    step.ns = "ns";
    ASSERT_FALSE(runner.Chart(ostool::Context::Background(), step));
  }
  const std::vector<PlanStep>& steps = runner.Tasks().back().steps;
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].action, "reinstall");
  EXPECT_EQ(steps[1].action, "install");
}

}  // namespace
}  // namespace orvex::common
