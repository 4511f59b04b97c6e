/*
 * Registers runners for six tasks, harbor, nfs, nfs-storageclass, irlo, osmer and pemba, each as a
 * new object held by a shared pointer. The same six names are used in RegisterPlatformInstallers,
 * so the two lists have to be read together when one changes.
 */
#include <memory>

#include "core/taskrunner.h"
#include "installers/platform/harbor_installer.h"
#include "installers/platform/irlo_installer.h"
#include "installers/platform/nfs_installer.h"
#include "installers/platform/nfs_storage_class_installer.h"
#include "installers/platform/osmer_installer.h"
#include "installers/platform/pemba_installer.h"
#include "installers/register_all.h"

namespace orvex::installer {

void RegisterPlatformExtraInstallers() {
  taskrunner::Register("harbor", std::make_shared<harborInstaller>());
  taskrunner::Register("nfs", std::make_shared<nfsInstaller>());
  taskrunner::Register("nfs-storageclass", std::make_shared<nfsStorageClassInstaller>());
  taskrunner::Register("irlo", std::make_shared<irloInstaller>());
  taskrunner::Register("osmer", std::make_shared<osmerInstaller>());
  taskrunner::Register("pemba", std::make_shared<pembaInstaller>());
}

}  // namespace orvex::installer
