#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/run_record.h"

// What the support bundle hides (the forms of cmd/secret_forms.h) and the runs
// whose files hold values it can no longer know.
namespace orvex::cmd {

// `text` masked, then cut to its last `limit` bytes; `cut` tells how many went.
std::string MaskAndCut(std::string_view text, const std::vector<std::string>& forms, std::size_t limit,
                       std::size_t& cut);

// The secret keys whose value today differs from the one the run was recorded
// with; the run's rendered files cannot be masked when there is one. `dir`: the
// records' directory, which holds the host's digest key.
std::vector<std::string> ChangedSecrets(const manager::RunData& run, const taskrunner::Config& cfg,
                                        const std::string& dir);

}  // namespace orvex::cmd
