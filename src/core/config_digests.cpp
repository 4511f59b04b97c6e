/*
 * Turns configuration values into salted digests and compares two sets of them, so a change can be
 * noticed without keeping the values. ConfigDigests gathers the values through ConfigValues and
 * hashes them through ValueDigests. ChangedKeys is meaningful only for sets made with the same
 * salt and host key, since a different one changes every digest.
 */
#include "core/config_digests.h"

#include <sys/random.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "core/config_keys.h"
#include "host/sha256.h"

namespace orvex::manager {
namespace {

std::string hex(const unsigned char* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    // High half first: byte 0x3f gives digits[3] and digits[15], so "3f".
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

}  // namespace

std::string NewSalt() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // The call may return fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from what it has.
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof bytes) {
    // No kernel randomness: the clocks still make a salt no other run shares.
    const auto a = std::chrono::system_clock::now().time_since_epoch().count();
    const auto b = std::chrono::steady_clock::now().time_since_epoch().count();
    // Cut to 32 characters, the length that 16 random bytes have in hex.
    return ostool::Sha256Hex(fmt::format("{}:{}:{}", a, b, ::getpid())).substr(0, 32);
  }
  return hex(bytes, sizeof bytes);
}

std::map<std::string, std::string> ValueDigests(const std::map<std::string, std::string>& values,
                                                const std::string& salt, std::string_view hostKey) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : values) {
    std::string message = salt;
    // The separators keep the parts apart: without them, name "AB" with value "C" would hash like
    // name "A" with value "BC".
    message += '\0';
    message += name;
    message += '\0';
    message += value;
    out[name] = hostKey.empty() ? ostool::Sha256Hex(message) : ostool::HmacSha256Hex(hostKey, message);
  }
  return out;
}

std::map<std::string, std::string> ConfigValues(const taskrunner::Config& cfg) {
  std::map<std::string, std::string> values;
  // Get fills in documented defaults, so leaving HARBOR_REGISTRY_SIZE unset and setting it to 10Gi
  // give the same digest.
  for (const taskrunner::KeyRow& row : taskrunner::KnownKeys()) values[row.name] = cfg.Get(row.name);
  return values;
}


std::map<std::string, std::string> ConfigDigests(const taskrunner::Config& cfg, const std::string& salt,
                                                 std::string_view hostKey) {
  return ValueDigests(ConfigValues(cfg), salt, hostKey);
}

std::vector<std::string> ChangedKeys(const std::map<std::string, std::string>& before,
                                     const std::map<std::string, std::string>& now) {
  std::vector<std::string> changed;
  for (const auto& [key, digest] : now) {
    auto it = before.find(key);
    if (it == before.end() || it->second != digest) changed.push_back(key);
  }
  // Adds only keys that are gone from `now`, which the first pass cannot have seen, so no key is
  // listed twice. They land at the end, hence the sort.
  for (const auto& [key, digest] : before) {
    if (!now.count(key)) changed.push_back(key);
  }
  std::sort(changed.begin(), changed.end());
  return changed;
}

}  // namespace orvex::manager
