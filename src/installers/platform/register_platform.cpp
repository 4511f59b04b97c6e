/*
 * Fills the task table with the platform's runners, binding each task name to a new runner object
 * held by a shared pointer. Every name that taviraComponents can return is among them, so a
 * component renamed here has to be renamed there too.
 */
#include <memory>

#include "core/taskrunner.h"
#include "installers/platform/dunmo_installer.h"
#include "installers/platform/fenra_installer.h"
#include "installers/platform/harbor_installer.h"
#include "installers/platform/irlo_installer.h"
#include "installers/platform/mysql_cluster_installer.h"
#include "installers/platform/mysql_installer.h"
#include "installers/platform/nfs_installer.h"
#include "installers/platform/nfs_storage_class_installer.h"
#include "installers/platform/osmer_installer.h"
#include "installers/platform/pemba_installer.h"
#include "installers/platform/pipeline_installer.h"
#include "installers/platform/platform_installer.h"
#include "installers/platform/redis_installer.h"
#include "installers/platform/tavira_installer.h"
#include "installers/platform/varro_installer.h"
#include "installers/register_all.h"

namespace orvex::installer {

void RegisterPlatformInstallers() {
  using taskrunner::Register;
  // The same name is set as the parent of the install manager that this task starts for its
  // components.
  Register("tavira", std::make_shared<TaviraInstaller>());
  Register("platform", std::make_shared<PlatformInstaller>());
  Register("varro", std::make_shared<VarroInstaller>());
  Register("fenra", std::make_shared<FenraInstaller>());
  Register("dunmo", std::make_shared<DunmoInstaller>());
  Register("pipeline", std::make_shared<PipelineInstaller>());
  // Both database tasks are registered whatever the configuration says; taviraComponents picks one
  // of them later, from MYSQL_CLUSTER_ENABLED.
  Register("mysql", std::make_shared<MysqlInstaller>());
  Register("mysql-cluster", std::make_shared<MysqlClusterInstaller>());
  Register("redis", std::make_shared<RedisInstaller>());
  Register("harbor", std::make_shared<HarborInstaller>());
  // taviraComponents names nfs-storageclass but not this task.
  Register("nfs", std::make_shared<NfsInstaller>());
  Register("nfs-storageclass", std::make_shared<NfsStorageClassInstaller>());
  Register("irlo", std::make_shared<IrloInstaller>());
  Register("osmer", std::make_shared<OsmerInstaller>());
  Register("pemba", std::make_shared<PembaInstaller>());
}

}  // namespace orvex::installer
