/*
 * Registers the cluster runners first, then those of the platform.
 */
#include "installers/register_all.h"

namespace orvex::installer {

void RegisterAll() {
  RegisterClusterInstallers();
  RegisterPlatformInstallers();
}

}  // namespace orvex::installer
