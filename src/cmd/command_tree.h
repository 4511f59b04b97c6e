#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace orvex::cmd {

// What a command line asks for, before anything is done about it.
struct ParsedLine {
  int status = -1;      // 0 or more: the run ends with this status (help shown, or an error reported)
  std::string command;  // the selected command's path, e.g. "orvex-installer install tavira"
  std::map<std::string, std::string> keyFlags;  // configuration key -> value of each key flag given
  bool dryRun = false;
  bool resume = false;
};

// The installer's command tree. Built once at start-up; Execute parses a command
// line against it, runs initConfig and the chosen command's action, and returns the
// exit status.
class CommandTree {
 public:
  CommandTree();
  ~CommandTree();
  int Execute(const std::vector<std::string>& args);
  // The program path as invoked (argv[0]), named in the resume line.
  void SetProgram(std::string program);
  // Only reads the line (help and errors are printed); a tree parses one line.
  ParsedLine Parse(const std::vector<std::string>& args);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Parses the process's command line and runs the chosen command; ends the process.
[[noreturn]] void Execute(int argc, char** argv);

}  // namespace orvex::cmd
