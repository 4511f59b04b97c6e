#include "installers/register_all.h"

namespace orvex::installer {

void RegisterPlatformExtraInstallers() {}

}  // namespace orvex::installer
