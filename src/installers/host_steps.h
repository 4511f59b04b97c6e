#pragma once

#include <initializer_list>

#include "host/context.h"

namespace orvex::installer {

// Opens each TCP port permanently in the public zone, in the order given, then
// reloads the firewall once. Quiet, and the outcomes are ignored: a host without
// firewall-cmd just goes on.
void openFirewallPorts(const ostool::Context& ctx, std::initializer_list<int> ports);

}  // namespace orvex::installer
