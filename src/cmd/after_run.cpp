/*
 * Registers two subcommands on the CLI root, then runs whichever one the command line selected.
 * Add has to come before parsing: it stores the subcommand pointers and binds the flags to member
 * variables, so this object must stay in place until Run has read them. Owns, JsonOutput and Run
 * recognise a command by comparing its pointer with the stored ones.
 */
#include "cmd/after_run.h"

#include <CLI/CLI.hpp>

#include "cmd/status.h"
#include "cmd/support_bundle.h"

namespace orvex::cmd {

std::vector<AfterRunCommands::Added> AfterRunCommands::Add(CLI::App& root) {
  const char* statusShort = "show what the runs installed and whether it is ready";
  status_ = root.add_subcommand("status", statusShort);
  // Words the subcommand does not know stay with it as extras and do not fail the parse.
  status_->allow_extras();
  status_->add_option("--output", statusOutput_, "text or json")->check(CLI::IsMember({"text", "json"}));

  const char* bundleShort = "write one archive of runs, logs and cluster state for support, secrets masked";
  bundle_ = root.add_subcommand("support-bundle", bundleShort);
  bundle_->allow_extras();
  bundle_->add_option("--output", bundleOutput_, "the archive to write (default bin/logs/support-<UTC time>.tar.gz)");
  bundle_->add_option("--timeout", bundleTimeout_, "seconds the whole bundle may take; what is not collected by then is named in its MANIFEST (default 60)")
      ->check(CLI::Range(1, 86400));

  return {
      {status_, statusShort,
       "Shows, for every task and component, the last outcome the run records hold, when and by\n"
       "which run, and for what the live runs applied, the readiness the cluster reports. Reads\n"
       "only. Exit status 0 when every installed component is ready, 1 when one is not, 2 when\n"
       "the cluster cannot be asked."},
      {bundle_, bundleShort,
       "Writes one tar.gz, readable by its owner only, holding the version and command lines of\n"
       "the last runs, their records, transcripts and rendered files, the log files, check and\n"
       "status as JSON and the cluster's nodes, namespaces and pods that are not ready. Every\n"
       "configured secret and host password is masked in every member. Changes nothing."},
  };
}

bool AfterRunCommands::Owns(const CLI::App* app) const { return app != nullptr && (app == status_ || app == bundle_); }

// Before Add, a null `app` equals the null status_, but statusOutput_ is still "text", so the
// answer is false; afterwards null matches neither command.
bool AfterRunCommands::JsonOutput(const CLI::App* app) const { return app == status_ && statusOutput_ == "json"; }

int AfterRunCommands::Run(const CLI::App* app, taskrunner::Config& cfg, const CheckOptions& fileFacts,
                          const std::string& kubectl) const {
  // Whatever is not status_ is run as the bundle, so ask Owns first.
  if (app == status_) return RunStatus(statusOutput_, cfg, kubectl);
  BundleOptions opts;
  opts.output = bundleOutput_;
  opts.timeoutSeconds = bundleTimeout_;
  opts.fileFacts = fileFacts;
  opts.kubectl = kubectl;
  return RunSupportBundle(opts, cfg);
}

}  // namespace orvex::cmd
