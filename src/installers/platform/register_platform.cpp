#include "installers/register_all.h"

namespace orvex::installer {

void RegisterPlatformInstallers() {}

}  // namespace orvex::installer
