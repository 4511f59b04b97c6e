/*
 * Runs one firewall-cmd call per port; --permanent changes only the stored rules, so the closing
 * reload brings them into effect.
 */
#include "installers/host_steps.h"

#include <fmt/printf.h>

#include "host/shell.h"

namespace orvex::installer {

void openFirewallPorts(const ostool::Context& ctx, std::initializer_list<int> ports) {
  for (int port : ports) {
    ostool::BashEasy(ctx, fmt::sprintf("firewall-cmd --zone=public --add-port=%d/tcp --permanent", port));
  }
  ostool::BashEasy(ctx, "firewall-cmd --reload");
}

}  // namespace orvex::installer
