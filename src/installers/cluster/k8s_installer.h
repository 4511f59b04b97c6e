#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/taskrunner.h"
#include "host/context.h"
#include "host/error.h"
#include "installers/business_node.h"

namespace orvex::installer {

// The inventory the k8s task writes, under the package.
inline constexpr const char* kK8sInventory = "ansible/config";

// The package's cluster script watches for this file; removing it ends the task.
inline constexpr const char* kSignalPath = "/opt/configs/signal";
inline constexpr int kSignalCheckPeriodSecond = 10;

// The values of the cluster inventory, in the order of its sections.
struct Inventory {
  std::vector<BusinessNode> masters;
  std::vector<BusinessNode> nodes;
  std::string version;
  std::string outputPath;
  std::string podCIDR;
  std::string svcCIDR;
  std::string vip;
  std::string keepalivedIf;
  std::vector<BusinessNode> keepalivedHosts;
  std::string neti;
  std::string ntpdIf;
  std::string dockerImagePath;
};

// The keys of the cluster task, with its own defaults.
const std::vector<taskrunner::TaskKey>& k8sKeys();

// The inventory's single settings from the configuration, with the task's
// defaults; the host lists are left as they are.
void ReadInventorySettings(const taskrunner::Config& cfg, Inventory& inv);

// Refuses host entries and settings that Ansible would not read back as written
// (see CheckInventoryHosts and CheckInventoryValue). The error names the key, the
// entry and the field, never the value.
Error checkInventory(const Inventory& inv);

// Refuses a K8S_VIP that is not an IPv4 address and a PODCIDR or SVCCIDR that is
// not an IPv4 range, naming the key.
Error checkInventoryFormats(const Inventory& inv);

// Overwrites the existing inventory at `path` (it is never created), leaves it
// readable by its owner only, and writes it through a 4096-byte buffer. A failed
// write or flush is an error.
Error writeInventory(const std::string& path, const Inventory& inv);

// Task `k8s`: writes the cluster inventory and runs the package's cluster script,
// ending when the script ends or the signal file disappears.
class K8sInstaller : public taskrunner::TaskRunner {
 public:
  K8sInstaller() = default;
  // Tests use their own signal file and a shorter check period.
  K8sInstaller(std::string signal, std::chrono::milliseconds period)
      : signalPath_(std::move(signal)), period_(period) {}

  Error CleanUp(const ostool::Context&, taskrunner::Config&) override { return {}; }
  taskrunner::PreCheckResult PreCheck(const ostool::Context& ctx, taskrunner::Config& cfg) override;
  Error RunTask(taskrunner::Run& run) override;
  std::vector<taskrunner::PackageFile> Files(const taskrunner::Config& cfg) const override;
  std::vector<taskrunner::TaskKey> Keys(const taskrunner::Config&) const override { return k8sKeys(); }
  bool ReachesHosts() const override { return true; }
  // The inventory as a whole, once each host list can be read.
  std::vector<std::string> ConfigProblems(const taskrunner::Config& cfg) const override;

 private:
  Error runScriptWatched(const ostool::Context& ctx, const std::string& busPath) const;

  std::string signalPath_ = kSignalPath;
  std::chrono::milliseconds period_ = std::chrono::seconds(kSignalCheckPeriodSecond);
};

}  // namespace orvex::installer
