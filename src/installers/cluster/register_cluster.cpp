/*
 * Puts one shared installer object each for k8s and etcd into the task registry; nothing is
 * registered until RegisterClusterInstallers is called.
 */
#include <memory>

#include "core/taskrunner.h"
#include "installers/cluster/etcd_installer.h"
#include "installers/cluster/k8s_installer.h"
#include "installers/register_all.h"

namespace orvex::installer {

void RegisterClusterInstallers() {
  taskrunner::Register("k8s", std::make_shared<K8sInstaller>());
  taskrunner::Register("etcd", std::make_shared<EtcdInstaller>());
}

}  // namespace orvex::installer
