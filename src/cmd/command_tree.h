#pragma once

#include <memory>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace orvex::cmd {

// The installer's command tree. Built once at start-up; Execute parses a command
// line against it, runs initConfig and the chosen command's action, and returns the
// exit status.
class CommandTree {
 public:
  CommandTree();
  ~CommandTree();
  int Execute(const std::vector<std::string>& args);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Parses the process's command line and runs the chosen command; ends the process.
[[noreturn]] void Execute(int argc, char** argv);

}  // namespace orvex::cmd
