#pragma once

#include <string>
#include <vector>

#include "cmd/check.h"
#include "core/config.h"

namespace CLI {
class App;
}

// The commands an operator runs after an install, `status` and `support-bundle`:
// they read the records and the cluster and change neither.
namespace orvex::cmd {

class AfterRunCommands {
 public:
  struct Added {
    CLI::App* app;
    std::string shortText;
    std::string longText;
  };
  // Adds both below `root` with their own flags; the caller adds the common ones.
  std::vector<Added> Add(CLI::App& root);
  bool Owns(const CLI::App* app) const;
  // Standard output must carry the JSON document alone.
  bool JsonOutput(const CLI::App* app) const;
  // Runs the selected one once the configuration is read; returns the exit status.
  // `fileFacts`: what was read of the configuration file, for the bundle's check;
  // `kubectl`: the prefix the command started with.
  int Run(const CLI::App* app, taskrunner::Config& cfg, const CheckOptions& fileFacts,
          const std::string& kubectl) const;

 private:
  CLI::App* status_ = nullptr;
  CLI::App* bundle_ = nullptr;
  std::string statusOutput_ = "text";
  std::string bundleOutput_;
  int bundleTimeout_ = 60;
};

}  // namespace orvex::cmd
