#include "installers/register_all.h"

namespace orvex::installer {

void RegisterClusterInstallers() {}

}  // namespace orvex::installer
