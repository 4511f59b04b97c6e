/*
 * Runs ManifestObjects over a table of manifest texts and compares the objects it returns with the
 * expected ones, order included. The rows also cover texts that must give no object at all.
 */
#include "deploy/manifest_objects.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvex::common {
namespace {

using manager::AppliedObject;

TEST(ManifestObjects, EveryDocumentListsAndWhatIsNoObject) {
  struct Case {
    const char* what;
    std::string text;
    // Each entry is apiVersion, kind, namespace, name; a manifest that sets no namespace expects
    // "" there, as Service web does.
    std::vector<AppliedObject> want;
  };
  // The broken YAML row expects nothing although its first document is a valid Namespace: one
  // parse error drops the objects of the whole text.
  const std::vector<Case> cases = {
      {"one object", "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: web\n  namespace: orvex\n",
       {{"apps/v1", "Deployment", "orvex", "web"}}},
      {"documents, comments and an empty one",
       "# the service\n---\napiVersion: v1\nkind: Service\nmetadata: {name: web}\n---\n---\n"
       "apiVersion: apps/v1\nkind: StatefulSet\nmetadata:\n  name: db\n  namespace: 'orvex-system'\n...\n",
       {{"v1", "Service", "", "web"}, {"apps/v1", "StatefulSet", "orvex-system", "db"}}},
      {"a List",
       "apiVersion: v1\nkind: List\nitems:\n- apiVersion: v1\n  kind: ConfigMap\n  metadata: {name: a, namespace: n}\n"
       "- apiVersion: apps/v1\n  kind: DaemonSet\n  metadata: {name: b, namespace: n}\n",
       {{"v1", "ConfigMap", "n", "a"}, {"apps/v1", "DaemonSet", "n", "b"}}},
      {"no kind, no name, not a map",
       "metadata: {name: x}\n---\nkind: Secret\nmetadata: {}\n---\n- a\n- b\n---\njust text\n", {}},
      {"broken YAML", "apiVersion: v1\nkind: Namespace\nmetadata: {name: orvex}\n---\nkind: [unclosed\n", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ManifestObjects(c.text), c.want) << c.what;
}

}  // namespace
}  // namespace orvex::common
