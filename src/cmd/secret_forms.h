#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"

// The run's secrets in every shape they may be printed in, for whatever keeps what
// a run printed (its transcript, the support bundle) and must hide them.
namespace orvex::cmd {

// Every secret key's value, the passwords of every host list among them and of the
// package's inventory.
std::vector<std::string> ConfigSecretValues(const taskrunner::Config& cfg);
// Every form in which `values` may stand in a member: as they are, shell-quoted,
// inside a JSON string, inside the inventory's double quotes, Base64-encoded alone
// or within a longer text. Longest first.
std::vector<std::string> SecretForms(const std::vector<std::string>& values);
// The passwords of an inventory as the k8s task writes it (ansible_ssh_pass="..."
// and ansible_become_pass="...", with \" and \\ inside), unescaped.
std::vector<std::string> InventoryPasswords(std::string_view inventory);

}  // namespace orvex::cmd
