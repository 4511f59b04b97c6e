/*
 * Shortens masked text and finds out which secrets changed since a run, by digesting today's
 * values the way the run did and comparing the results with the recorded digests.
 */
#include "cmd/bundle_masking.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>

#include "core/config_digests.h"
#include "core/config_keys.h"
#include "core/run_store.h"
#include "host/filetool.h"
#include "host/secrets.h"

namespace orvex::cmd {
std::string MaskAndCut(std::string_view text, const std::vector<std::string>& forms, std::size_t limit,
                       std::size_t& cut) {
  std::string masked = ostool::MaskedWith(text, forms);
  cut = 0;
  if (masked.size() > limit) {
    // A masked text of 25 bytes with a limit of 20 loses its first 5.
    cut = masked.size() - limit;
    masked.erase(0, cut);
  }
  return masked;
}

std::vector<std::string> ChangedSecrets(const manager::RunData& run, const taskrunner::Config& cfg,
                                        const std::string& dir) {
  std::map<std::string, std::string> values;
  for (const taskrunner::KeyRow& row : taskrunner::KnownKeys()) {
    // Only secrets the run recorded are taken, so the lookup in run.config below has an entry for
    // each.
    if (row.secret && run.config.count(row.name)) values[row.name] = cfg.Get(row.name);
  }
  std::string key;
  if (run.digestScheme == manager::kHmacScheme) {
    // Read only: a missing key is not made here.
    if (::access((dir + "/" + manager::kDigestKeyName).c_str(), F_OK) != 0) {
      // Without the key no digest can be compared, so every recorded secret counts as changed.
      std::vector<std::string> all;
      for (const auto& [k, v] : values) all.push_back(k);
      return all;
    }
    auto [k, err] = manager::DigestKey(dir);
    // The message stands in for a key name: the list is not empty, and the caller withholds the
    // run's files.
    if (err) return {"(the host's digest key: " + err.message() + ")"};
    key = std::move(k);
  }
  std::vector<std::string> changed;
  for (const auto& [k, digest] : manager::ValueDigests(values, run.salt, key)) {
    if (run.config.at(k) != digest) changed.push_back(k);
  }
  return changed;
}

}  // namespace orvex::cmd
