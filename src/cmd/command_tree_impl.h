#pragma once

// The command tree's state and the parts of it each job works on. Building the
// commands and dispatching a line live in command_tree.cpp; the pre-parser in
// command_line.cpp, help in command_help.cpp, configuration sources in
// command_config.cpp.

#include <CLI/CLI.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/after_run.h"
#include "cmd/command_tree.h"
#include "cmd/completion.h"
#include "cmd/plan.h"
#include "cmd/uninstall.h"
#include "core/config.h"
#include "core/image_list.h"

namespace orvex::cmd {

// The group of the flags every command takes beyond its own.
inline constexpr const char* kGlobalFlags = "Global Flags";

struct CommandRow;  // an install command, in the command table

struct KeyFlag {
  std::string key;  // the environment name
  std::string value;
  CLI::Option* option = nullptr;
};

struct Command {
  const CommandRow* row = nullptr;  // null for the root, help and completion
  CLI::App* app = nullptr;
  std::string shortText;
  std::string longText;
  std::vector<std::unique_ptr<KeyFlag>> keyFlags;
};

bool TakesValue(const CLI::Option* opt);
// Every subcommand, hidden ones too.
std::vector<CLI::App*> Subcommands(CLI::App* app);
// The command's words from the program name on, e.g. "orvex-installer install tavira".
std::string CommandPath(const CLI::App* app);

// Help in the usual layout: long text, usage, commands in alphabetical order, flags.
class HelpFormatter : public CLI::Formatter {
 public:
  explicit HelpFormatter(const std::map<const CLI::App*, Command*>* commands) : commands_(commands) {}
  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override;

 private:
  const Command* lookup(const CLI::App* app) const;
  const std::map<const CLI::App*, Command*>* commands_;
};

// What the tree holds and what its jobs other than building and dispatch do.
struct CommandTreeCore {
  CLI::App root{"", "orvex-installer"};
  std::vector<std::unique_ptr<Command>> commands;
  std::map<const CLI::App*, Command*> byApp;
  std::string cfgFile;
  bool toggle = false;
  bool dryRun = false;
  bool resume = false;
  bool skipCheck = false;
  std::string installKey;  // --key of an install command, for its gate
  bool yes = false;
  std::string color;  // --color, acted on at start-up
  std::string program = "orvex-installer";  // as invoked, for the resume line
  CLI::App* checkApp = nullptr;
  std::string checkOutput = "text";
  std::string checkKey;
  bool checkHosts = false;
  bool checkCluster = false;
  AfterRunCommands afterRun;  // status, support-bundle
  CLI::App* planApp = nullptr;
  CLI::App* uninstallApp = nullptr;
  UninstallOptions uninstallOpts;  // its task names are the words after it
  PlanOptions planOpts;  // its task names are the words after it
  CLI::App* help = nullptr;
  CLI::App* completion = nullptr;
  CLI::App* completionBash = nullptr;
  std::vector<std::string> helpPath;
  std::vector<std::string> unknownFileKeys;
  std::string configFileUsed;
  // Where each key set by the command line, the environment or the file came from.
  std::map<std::string, std::string> keySources;
  // The default configuration file when it exists but could not be read: its path
  // and why. check and the gate fail on it, rather than install with defaults.
  std::string brokenConfigFile;
  std::string brokenConfigWhy;
  // What was read of the configuration file, as check and the gate take it.
  CheckOptions fileFacts() const {
    CheckOptions o;
    o.configFile = configFileUsed;
    o.unknownFileKeys = unknownFileKeys;
    o.brokenConfigFile = brokenConfigFile;
    o.brokenConfigWhy = brokenConfigWhy;
    return o;
  }
  std::shared_ptr<CLI::Formatter> formatter;  // the help layout every command shares
  taskrunner::EnvConfigAdapter cfg;
  // The kubectl prefix every run of this process names, taken at start-up from the
  // environment's KUBECONFIG alone.
  std::string kubectl;
  // The package's image list: the install's gate reads it, its run goes on with it.
  types::ImageCache images;

  // The pre-parser (command_line.cpp).
  // The deepest command that the parse selected.
  CLI::App* selected();
  // Reads the command line into the tree: the selected command and its flags. Help,
  // the version and every parse error are dealt with here (status set).
  ParsedLine parse(const std::vector<std::string>& args);

  // Configuration sources (command_config.cpp).
  // Key flags: a text flag per key, named after the key in lower case, with the
  // key's comment as its usage text.
  void bindFlagWithConfig(Command& c, const std::vector<const char*>& keys);
  // Key flags, then the configuration file (the flags win over the environment,
  // the file does not); then every secret the configuration holds is registered
  // for masking. Non-zero: the run ends with that status before anything else happens.
  int initConfig(Command& c, bool warnUnknownKeys = true);
  int readConfig(Command& c, bool warnUnknownKeys);

  // Help (command_help.cpp).
  // A command's own help. App::help() would show the parsed subcommand's instead.
  std::string helpOf(const CLI::App* app);
  // help [command path]: that command's help; a path that names no command gets the
  // parser family's notice and the root's help.
  int runHelp();
  // Every command with its subcommands and flags, for the completion script.
  static void completionNodes(CLI::App* app, const std::string& path, std::vector<CompletionNode>& nodes);
};

}  // namespace orvex::cmd
