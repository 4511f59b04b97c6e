#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/run_record.h"

// What the support bundle hides: every configured secret, in every form it may
// take in a member, and the runs whose files hold values it can no longer know.
namespace orvex::cmd {

// Every form in which `values` may stand in a member: as they are, shell-quoted,
// inside a JSON string, inside the inventory's double quotes, Base64-encoded alone
// or within a longer text. Longest first.
std::vector<std::string> SecretForms(const std::vector<std::string>& values);
// The passwords of an inventory as the k8s task writes it (ansible_ssh_pass="..."
// and ansible_become_pass="...", with \" and \\ inside), unescaped.
std::vector<std::string> InventoryPasswords(std::string_view inventory);
// `text` masked, then cut to its last `limit` bytes; `cut` tells how many went.
std::string MaskAndCut(std::string_view text, const std::vector<std::string>& forms, std::size_t limit,
                       std::size_t& cut);

// The values to hide: every secret key's value, the passwords of every host list
// among them and of the inventory.
std::vector<std::string> SecretValues(const taskrunner::Config& cfg);

// The secret keys whose value today differs from the one the run was recorded
// with; the run's rendered files cannot be masked when there is one. `dir`: the
// records' directory, which holds the host's digest key.
std::vector<std::string> ChangedSecrets(const manager::RunData& run, const taskrunner::Config& cfg,
                                        const std::string& dir);

}  // namespace orvex::cmd
