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
  Register("tavira", std::make_shared<TaviraInstaller>());
  Register("platform", std::make_shared<platformInstaller>());
  Register("varro", std::make_shared<varroInstaller>());
  Register("fenra", std::make_shared<fenraInstaller>());
  Register("dunmo", std::make_shared<dunmoInstaller>());
  Register("pipeline", std::make_shared<PipelineInstaller>());
  Register("mysql", std::make_shared<mysqlInstaller>());
  Register("mysql-cluster", std::make_shared<MysqlClusterInstaller>());
  Register("redis", std::make_shared<redisInstaller>());
  Register("harbor", std::make_shared<harborInstaller>());
  Register("nfs", std::make_shared<nfsInstaller>());
  Register("nfs-storageclass", std::make_shared<nfsStorageClassInstaller>());
  Register("irlo", std::make_shared<irloInstaller>());
  Register("osmer", std::make_shared<osmerInstaller>());
  Register("pemba", std::make_shared<pembaInstaller>());
}

}  // namespace orvex::installer
