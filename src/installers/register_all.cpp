#include "installers/register_all.h"

namespace orvex::installer {

void RegisterAll() {
  RegisterClusterInstallers();
  RegisterPlatformInstallers();
  RegisterPlatformExtraInstallers();
}

}  // namespace orvex::installer
