#pragma once

#include <string>
#include <vector>

#include "cmd/check.h"
#include "core/config.h"

// `orvex-installer support-bundle`: one owner-only tar.gz of what support asks for
// after a run (records, transcripts, logs, rendered files, check, status and the
// cluster's state), every configured secret masked in every member.
namespace orvex::cmd {

struct BundleOptions {
  std::string output;  // --output FILE; empty: <package>/bin/logs/support-<UTC time>[-N].tar.gz
  int timeoutSeconds = 60;  // --timeout: the bound of the whole bundle
  // For the check member, as check itself gets them: what was read of the
  // configuration file.
  CheckOptions fileFacts;
  // The kubectl prefix the command started with (common::KubeCmdFor).
  std::string kubectl;
};

// The command; returns the exit status (0 written, 1 not).
int RunSupportBundle(const BundleOptions& opts, taskrunner::Config& cfg);

}  // namespace orvex::cmd
