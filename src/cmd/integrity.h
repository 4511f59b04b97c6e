#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cmd/check.h"
#include "core/config.h"
#include "host/strings.h"

namespace orvex::cmd {

// SHA256SUMS larger than this is refused before it is read.
inline constexpr std::int64_t kMaxSumsBytes = 16 << 20;

struct IntegrityOptions {
  std::string root;  // the package root, absolute
  // Package-relative paths; when set, only these are verified and reported.
  std::optional<std::set<std::string>> scope;
  // Package-relative files the installer writes itself: never listed, never reported.
  std::set<std::string> written;
  // A public key (PEM): SHA256SUMS.sig must then be its Ed25519 signature of SHA256SUMS.
  std::string key;
  // Draw the progress line on standard error (only ever on a terminal).
  bool progress = false;
};

struct IntegrityResult {
  std::vector<Finding> findings;
  std::set<std::string> looked;  // absolute paths of the files read
  bool signatureVerified = false;  // SHA256SUMS.sig verified with the key
};

// The package's files against its SHA256SUMS: every listed file hashed (in
// parallel), files not listed, symbolic links that lead out of the package, and
// with a key the signature of the list.
IntegrityResult CheckIntegrity(const IntegrityOptions& opts);

// The package files, relative to `root`, that the runners' tables mark as written
// by the installer itself (the cluster inventory).
std::set<std::string> InstallerWrittenFiles(const taskrunner::Config& cfg, const std::string& root);

using ostool::EscapeControl;

}  // namespace orvex::cmd
