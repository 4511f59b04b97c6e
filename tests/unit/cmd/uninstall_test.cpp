/*
 * Checks what an uninstall would delete, worked out from the record of what an install applied.
 * RemovalOf walks the applied entries backwards and sorts them into objects to delete, objects to
 * keep and chart releases, while ClaimsOf reads volume claims out of a JSON list. Both are called
 * here on plain values, so no cluster is needed.
 */
#include "cmd/uninstall.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvex::cmd {
namespace {

using manager::Applied;
using manager::AppliedObject;

// Gives "Kind name" for each object and keeps the order, since the order of deletion is part of
// what the tests compare. Namespace and API version are left out.
std::vector<std::string> names(const std::vector<AppliedObject>& objects) {
  std::vector<std::string> out;
  for (const AppliedObject& o : objects) out.push_back(o.kind + " " + o.name);
  return out;
}

// What an install applied, in its order: a manifest that makes a namespace, a
// claim and a workload, then a chart.
std::vector<Applied> applied() {
  Applied manifest;
  manifest.objects = {{"v1", "Namespace", "", "shop"},
                      {"v1", "PersistentVolumeClaim", "shop", "data"},
                      {"v1", "PersistentVolume", "", "local-1"},
                      {"apps/v1", "Deployment", "shop", "web"},
                      {"v1", "Service", "shop", "web"}};
  Applied chart;
  chart.type = Applied::Type::Helm;
  chart.release = "cache";
  chart.ns = "shop";
  return {manifest, chart};
}

// The manifest was applied as namespace, claim, volume, deployment, service, so the reverse starts
// with the service and reaches the namespace last. Purging moves the claim and the namespace to
// the deleted list, but the PersistentVolume stays in the kept list either way.
TEST(RemovalOf, ReverseOrderAndTheDataHoldersKeptUnlessPurging) {
  struct Case {
    bool purge;
    std::vector<std::string> deleted;
    std::vector<std::string> kept;
  } cases[] = {
      {false, {"Service web", "Deployment web"}, {"PersistentVolume local-1", "PersistentVolumeClaim data", "Namespace shop"}},
      {true, {"Service web", "Deployment web", "PersistentVolumeClaim data", "Namespace shop"}, {"PersistentVolume local-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.purge);
    const Removal r = RemovalOf("shop", "tavira", applied(), c.purge);
    EXPECT_EQ(names(r.objects), c.deleted);
    EXPECT_EQ(names(r.kept), c.kept);
    ASSERT_EQ(r.releases.size(), 1u);
    EXPECT_EQ(r.releases[0], std::make_pair(std::string("cache"), std::string("shop")));
  }
}

TEST(RemovalOf, AnObjectAppliedTwiceIsDeletedOnce) {
  std::vector<Applied> twice = applied();
  // The same manifest now stands at both ends of the list, so each of its objects is met twice on
  // the way back, yet is listed once.
  twice.push_back(twice.front());
  EXPECT_EQ(names(RemovalOf("shop", "", twice, false).objects), (std::vector<std::string>{"Service web", "Deployment web"}));
}

TEST(ClaimsOf, BoundClaimsNameTheirVolumes) {
  const std::string list = R"({"items": [
      {"metadata": {"name": "data-0"}, "spec": {"volumeName": "pv-1"}, "status": {"phase": "Bound"}},
      {"metadata": {"name": "pending"}, "spec": {}, "status": {"phase": "Pending"}},
      {"metadata": {}, "spec": {"volumeName": "pv-9"}, "status": {"phase": "Bound"}}]})";
  // The entry without a name is dropped although it is bound, while the pending claim is kept with
  // an empty volume. Text that is not JSON, or JSON without items, gives an empty list instead of
  // an error.
  const std::vector<Claim> claims = ClaimsOf(list, "shop");
  ASSERT_EQ(claims.size(), 2u);
  EXPECT_EQ(claims[0].name, "data-0");
  EXPECT_EQ(claims[0].volume, "pv-1");
  EXPECT_EQ(claims[0].ns, "shop");
  EXPECT_EQ(claims[1].name, "pending");
  EXPECT_EQ(claims[1].volume, "");
  EXPECT_TRUE(ClaimsOf("not json", "shop").empty());
  EXPECT_TRUE(ClaimsOf(R"({"kind": "Status"})", "shop").empty());
}

}  // namespace
}  // namespace orvex::cmd
