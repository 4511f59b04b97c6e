#pragma once

#include <string>
#include <utility>
#include <vector>

namespace orvex::cmd {

// One command as completion sees it.
struct CompletionNode {
  std::string path;  // command words after the program name, blank-separated; "" for the root
  std::vector<std::string> subcommands;
  std::vector<std::string> flags;       // every flag name, with its dashes
  std::vector<std::string> valueFlags;  // those that take a value
  std::vector<std::string> fileFlags;   // of those, the ones that name a file
  std::vector<std::pair<std::string, std::vector<std::string>>> choices;  // flag, the values it takes
};

// A bash completion script for `program`: command and flag names from `nodes`, and
// the task names (comma-separated lists too) after --mod.
std::string BashCompletion(const std::string& program, const std::vector<CompletionNode>& nodes,
                           const std::vector<std::string>& taskNames);

}  // namespace orvex::cmd
