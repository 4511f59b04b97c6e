#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"

// What a run record keeps of the configuration: salted digests of every key's
// value, never the value, and which keys changed between two runs.
namespace orvex::manager {

// A fresh random salt (hex).
std::string NewSalt();
// One digest per known configuration key over the salt, the key and its value, so
// equal values of two keys or two runs with different salts look unrelated: an
// HMAC-SHA-256 under `hostKey`, or with no key the plain SHA-256 older records hold.
std::map<std::string, std::string> ConfigDigests(const taskrunner::Config& cfg, const std::string& salt,
                                                 std::string_view hostKey = {});
std::map<std::string, std::string> ValueDigests(const std::map<std::string, std::string>& values,
                                                const std::string& salt, std::string_view hostKey);

// The values ConfigDigests digests: every known key's, empty when unset.
std::map<std::string, std::string> ConfigValues(const taskrunner::Config& cfg);
// The keys whose digests differ (missing on either side counts), in key order.
std::vector<std::string> ChangedKeys(const std::map<std::string, std::string>& before,
                                     const std::map<std::string, std::string>& now);

}  // namespace orvex::manager
