#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"

// `orvex-installer support-bundle`: one owner-only tar.gz of what support asks for
// after a run (records, transcripts, logs, rendered files, check, status and the
// cluster's state), every configured secret masked in every member.
namespace orvex::cmd {

struct BundleOptions {
  std::string output;  // --output FILE; empty: <package>/bin/logs/support-<UTC time>.tar.gz
  // For the check member, as check itself gets them.
  std::string configFile;
  std::vector<std::string> unknownFileKeys;
};

// The largest member; a longer one keeps its last this many bytes.
inline constexpr std::size_t kBundleMemberLimit = std::size_t{20} << 20;
// How many of the newest runs the bundle holds.
inline constexpr std::size_t kBundleRuns = 10;

// `text` masked, then cut to its last `limit` bytes; `cut` tells how many went.
std::string MaskAndCut(std::string_view text, const std::vector<std::string>& forms, std::size_t limit,
                       std::size_t& cut);

// The command; returns the exit status (0 written, 1 not).
int RunSupportBundle(const BundleOptions& opts, taskrunner::Config& cfg);

}  // namespace orvex::cmd
