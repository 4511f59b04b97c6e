#include "cmd/command_tree.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <utility>

#include "cmd/after_run.h"
#include "cmd/check.h"
#include "cmd/completion.h"
#include "cmd/init_config.h"
#include "core/config.h"
#include "core/config_keys.h"
#include "core/install_manager.h"
#include "core/run_recorder.h"
#include "core/taskrunner.h"
#include "deploy/appliers.h"
#include "host/exit.h"
#include "host/output.h"
#include "host/run_lock.h"
#include "host/strings.h"

namespace orvex::cmd {
namespace {

using output::Errorln;
using output::Infoln;

// One install at a time per host.
const char* const kRunLockPath = "/run/lock/orvex-installer.lock";
// The group of the flags every command takes beyond its own.
const char* const kGlobalFlags = "Global Flags";

const char* const kRootLong =
    "orvex-installer is a one-step installer for Zelvane container manager environment.\n"
    "Accept configs through env:\n";

// One row per install command, each attached to its parent as it is made.
struct CommandRow {
  const char* name;
  const char* parent;  // "orvex-installer" or "install"
  const char* shortText;
  const char* longText;
  const char* announce;  // an information line before the task, or null
  const char* task;      // the task the command runs, or null for install's task list
  std::vector<const char*> keyFlags;
  bool dryRun = false;
};

const std::vector<CommandRow>& commandTable() {
  static const std::vector<CommandRow> table = {
      {"install", "orvex-installer", "install software", "install a lot of software", nullptr, nullptr,
       {"HOSTNAME", "K8S_VIP", "BUSINESS_MASTERS", "MOD"}},
      {"k8s", "install", "install k8s clusters", "install k8s clusters", nullptr, "k8s",
       {"K8S_VERSION", "BUSINESS_MASTERS", "BUSINESS_NODES"}},
      {"etcd", "install", "install etcd", "install etcd", "install etcd", "etcd", {}},
      {"tavira", "install", "install tavira", "install tavira", nullptr, "tavira", {}, true},
      {"varro", "install", "install varro", "install varro", "install varro", "varro", {}},
      {"dunmo", "install", "install dunmo", "install dunmo", nullptr, "dunmo", {"K8S_VIP", "HOSTNAME"}},
      {"irlo", "install", "install irlo", "install irlo", "install irlo", "irlo", {}},
      {"pemba", "install", "install pemba", "install pemba", "install pemba", "pemba", {}, true},
      {"osmer", "install", "install osmer", "install osmer", "install osmer", "osmer", {}},
      {"mysql-cluster", "install", "install mysql-cluster", "install mysql-cluster", nullptr, "mysql-cluster", {}},
      {"mysql", "install", "install mysql", "install mysql", nullptr, "mysql", {}},
      {"nfs", "install", "install nfs", "install nfs", nullptr, "nfs", {}},
      {"pipeline", "install", "install pipeline", "install pipeline", nullptr, "pipeline", {}},
      {"platform", "install", "install console & almon", "install console & almon", "install console & almon",
       "platform", {}},
  };
  return table;
}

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

bool takesValue(const CLI::Option* opt) {
  return opt && opt->get_type_size() != 0 && opt->get_items_expected_min() > 0;
}

// Help in the usual layout: long text, usage, commands in alphabetical order, flags.
class HelpFormatter : public CLI::Formatter {
 public:
  explicit HelpFormatter(const std::map<const CLI::App*, Command*>* commands) : commands_(commands) {}

  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
    std::ostringstream out;
    const Command* c = lookup(app);
    std::string text = c ? c->longText : app->get_description();
    out << text;
    if (!text.empty() && text.back() != '\n') out << '\n';
    out << "\nUsage:\n";
    std::vector<const CLI::App*> subs = visibleSubcommands(app);
    if (app->get_parent() == nullptr) {
      out << "  orvex-installer install [application]\n";
    } else {
      out << "  " << path(app) << " [flags]\n";
    }
    if (!subs.empty()) out << "  " << path(app) << " [command]\n";
    if (!subs.empty()) {
      out << "\nAvailable Commands:\n";
      size_t width = 0;
      for (const CLI::App* s : subs) width = std::max(width, s->get_name().size());
      for (const CLI::App* s : subs) {
        const Command* sc = lookup(s);
        out << "  " << s->get_name() << std::string(width - s->get_name().size() + 3, ' ')
            << (sc ? sc->shortText : s->get_description()) << '\n';
      }
    }
    out << "\nFlags:\n";
    writeFlags(out, app, false);
    if (!subs.empty()) {
      out << "\nUse \"" << path(app) << " [command] --help\" for more information about a command.\n";
    }
    // Flags of every command come last, aligned on their own, so that each
    // command's own lines stay as they were.
    out << "\nGlobal Flags:\n";
    writeFlags(out, app, true);
    return out.str();
  }

 private:
  static void writeFlags(std::ostringstream& out, const CLI::App* app, bool global) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const CLI::Option* opt : app->get_options()) {
      if (!opt->nonpositional()) continue;  // a command's words are no flags
      if ((opt->get_group() == kGlobalFlags) != global) continue;
      std::string names;
      for (const auto& s : opt->get_snames()) names += "-" + s + ", ";
      if (names.empty()) names = "    ";
      for (const auto& l : opt->get_lnames()) names += "--" + l;
      if (takesValue(opt)) names += " string";
      rows.emplace_back(names, opt->get_description());
    }
    size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.first.size());
    for (const auto& [names, desc] : rows) {
      out << "  " << names << std::string(width - names.size() + 3, ' ') << desc << '\n';
    }
  }

  const Command* lookup(const CLI::App* app) const {
    auto it = commands_->find(app);
    return it == commands_->end() ? nullptr : it->second;
  }
  static std::string path(const CLI::App* app) {
    std::string p = app->get_name();
    for (const CLI::App* a = app->get_parent(); a; a = a->get_parent()) p = a->get_name() + " " + p;
    return p;
  }
  static std::vector<const CLI::App*> visibleSubcommands(const CLI::App* app) {
    std::vector<const CLI::App*> subs = app->get_subcommands([](const CLI::App*) { return true; });
    std::sort(subs.begin(), subs.end(),
              [](const CLI::App* a, const CLI::App* b) { return a->get_name() < b->get_name(); });
    return subs;
  }
  const std::map<const CLI::App*, Command*>* commands_;
};

}  // namespace

struct CommandTree::Impl {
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
  AfterRunCommands afterRun;  // status, support-bundle
  CLI::App* help = nullptr;
  CLI::App* completion = nullptr;
  CLI::App* completionBash = nullptr;
  std::vector<std::string> helpPath;
  std::vector<std::string> unknownFileKeys;
  std::string configFileUsed;
  std::shared_ptr<CLI::Formatter> formatter;  // of the configuration file, as written
  taskrunner::envConfigAdapter cfg;

  Command& add(CLI::App* app, const CommandRow* row, std::string shortText, std::string longText) {
    auto c = std::make_unique<Command>();
    c->row = row;
    c->app = app;
    c->shortText = std::move(shortText);
    c->longText = std::move(longText);
    byApp[app] = c.get();
    commands.push_back(std::move(c));
    return *commands.back();
  }

  // Key flags: a text flag per key, named after the key in lower case, with the
  // key's comment as its usage text.
  void bindFlagWithConfig(Command& c, const std::vector<const char*>& keys) {
    for (const char* key : keys) {
      taskrunner::configKey k(key);
      auto flag = std::make_unique<KeyFlag>();
      flag->key = key;
      flag->option = c.app->add_option("--" + k.ToLower(), flag->value, k.GetComment());
      c.keyFlags.push_back(std::move(flag));
    }
  }

  void addCommonFlags(CLI::App* app, const std::string& name) {
    app->set_help_flag("-h,--help", "help for " + name);
    app->add_option("--config", cfgFile, "config file (default is $HOME/.orvex.yaml)");
    addColorFlag(app);
  }

  // Read before the parse, at start-up (ColorFlag); here it is checked and shown.
  void addColorFlag(CLI::App* app) {
    app->add_option("--color", color, "colour the console's tags: auto (terminals only), always or never")
        ->check(CLI::IsMember({"auto", "always", "never"}))
        ->group(kGlobalFlags);
  }

  void build() {
    formatter = std::make_shared<HelpFormatter>(&byApp);
    root.formatter(formatter);
    root.name("orvex-installer");
    root.description("Installer for the Zelvane Solvane Container Engine");
    add(&root, nullptr, "Installer for the Zelvane Solvane Container Engine",
        std::string(kRootLong) + taskrunner::Help());

    std::map<std::string, CLI::App*> byName{{"orvex-installer", &root}};
    for (const CommandRow& row : commandTable()) {
      CLI::App* app = byName.at(row.parent)->add_subcommand(row.name, row.shortText);
      byName[row.name] = app;
      app->formatter(formatter);
      app->allow_extras();
      addCommonFlags(app, row.name);
      Command& c = add(app, &row, row.shortText, row.longText);
      bindFlagWithConfig(c, row.keyFlags);
      if (row.dryRun) app->add_flag("--dry-run", dryRun, "只产生sql和yaml文件，而不实际执行");
      app->add_flag("--resume", resume, "skip the steps that the last failed run of this command installed");
      app->add_flag("--skip-check", skipCheck, "install without the preflight checks (see orvex-installer check)");
      app->add_option("--key", installKey, "verify the package's SHA256SUMS.sig with this Ed25519 public key (PEM)");
      app->add_flag("--yes", yes, "answer yes to every question (reinstalling the registry)");
    }
    // Made with install, before any command runs: the kubectl prefix (from the
    // environment's KUBECONFIG alone) and the process-wide manager.
    common::SetupKubeCmd(cfg);
    manager::SetIM(manager::New(cfg));

    help = root.add_subcommand("help", "Help about any command");
    help->formatter(formatter);
    help->set_help_flag("-h,--help", "help for help");
    addColorFlag(help);
    add(help, nullptr, "Help about any command",
        "Help provides help for any command in the application.\n"
        "Simply type orvex-installer help [path to command] for full details.");

    checkApp = root.add_subcommand("check", "check configuration, task list and package before installing");
    checkApp->formatter(formatter);
    checkApp->allow_extras();
    addCommonFlags(checkApp, "check");
    Command& check = add(checkApp, nullptr, "check configuration, task list and package before installing",
                         "Checks, before anything changes, what install would need: the configuration of the\n"
                         "selected tasks, the task names, every package file they read, the placeholders their\n"
                         "templates leave unfilled and the package against SHA256SUMS. Starts nothing, changes\n"
                         "nothing. Exit status 1 when a check failed.");
    bindFlagWithConfig(check, {"MOD", "K8S_VIP", "HOSTNAME", "BUSINESS_MASTERS"});
    checkApp->add_option("--output", checkOutput, "text or json")->check(CLI::IsMember({"text", "json"}));
    checkApp->add_option("--key", checkKey, "public key (PEM) that SHA256SUMS.sig must verify with");
    checkApp->add_flag("--hosts", checkHosts, "also check every master and node through Ansible (ssh, root, resources, ports)");

    for (const AfterRunCommands::Added& a : afterRun.Add(root)) {
      a.app->formatter(formatter);
      addCommonFlags(a.app, a.app->get_name());
      add(a.app, nullptr, a.shortText, a.longText);
    }

    completion = root.add_subcommand("completion", "Generate the autocompletion script for the specified shell");
    completion->formatter(formatter);
    addCommonFlags(completion, "completion");
    add(completion, nullptr, "Generate the autocompletion script for the specified shell",
        "Generate the autocompletion script for orvex-installer for the specified shell.");
    completionBash = completion->add_subcommand("bash", "Generate the autocompletion script for bash");
    completionBash->formatter(formatter);
    addCommonFlags(completionBash, "bash");
    add(completionBash, nullptr, "Generate the autocompletion script for bash",
        "Generate the autocompletion script for the bash shell.\n\n"
        "To load completions in your current shell session:\n\n"
        "\tsource <(orvex-installer completion bash)\n");

    addCommonFlags(&root, "orvex-installer");
    root.add_flag("-t,--toggle", toggle, "Help message for toggle");
    root.set_version_flag("--version", std::string("orvex-installer version ") + ORVEX_VERSION);
  }

  // The deepest command that the parse selected.
  CLI::App* selected() {
    CLI::App* cur = &root;
    while (true) {
      auto subs = cur->get_subcommands();
      if (subs.empty()) return cur;
      cur = subs.front();
    }
  }

  static std::vector<CLI::App*> children(CLI::App* app) {
    return app->get_subcommands([](const CLI::App*) { return true; });
  }

  static std::string commandPath(const CLI::App* app) {
    std::string p = app->get_name();
    for (const CLI::App* a = app->get_parent(); a; a = a->get_parent()) p = a->get_name() + " " + p;
    return p;
  }

  // A flag's name without dashes and without an "=value" part.
  static std::string flagName(const std::string& arg) {
    const size_t dashes = arg.rfind("--", 0) == 0 ? 2 : 1;
    return arg.substr(dashes, arg.find('=') == std::string::npos ? std::string::npos : arg.find('=') - dashes);
  }

  static const CLI::Option* findFlag(const CLI::App* app, const std::string& arg) {
    const std::string name = flagName(arg);
    for (const CLI::Option* opt : app->get_options()) {
      if (!opt->nonpositional()) continue;
      const auto& names = arg.rfind("--", 0) == 0 ? opt->get_lnames() : opt->get_snames();
      if (std::find(names.begin(), names.end(), name) != names.end()) return opt;
    }
    return nullptr;
  }

  // Whether a flag takes a value in `app` or any command below it: a flag may stand
  // before the name of the command it belongs to, and its value is no command name.
  static bool takesValueBelow(CLI::App* app, const std::string& arg) {
    if (takesValue(findFlag(app, arg))) return true;
    for (CLI::App* c : children(app)) {
      if (takesValueBelow(c, arg)) return true;
    }
    return false;
  }

  // Where the words of a command line lead, found the way this family of parsers
  // does: flags may stand anywhere, a flag that takes a value takes the next word,
  // and the first word that names no subcommand ends the walk.
  struct Selection {
    CLI::App* app = nullptr;
    std::vector<size_t> pathWords;  // positions of the words that named commands
    std::string unknownWord;        // a word that is no subcommand of a command that has them
  };

  Selection select(const std::vector<std::string>& args) {
    Selection sel;
    sel.app = &root;
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a == "--") break;
      if (a.size() > 1 && a[0] == '-') {
        if (a.find('=') == std::string::npos && takesValueBelow(sel.app, a)) ++i;
        continue;
      }
      std::vector<CLI::App*> subs = children(sel.app);
      auto it = std::find_if(subs.begin(), subs.end(), [&](CLI::App* c) { return c->get_name() == a; });
      if (it == subs.end()) {
        if (!subs.empty()) sel.unknownWord = a;
        break;
      }
      sel.app = *it;
      sel.pathWords.push_back(i);
    }
    return sel;
  }

  // The command words first, then every other word in its order: CLI11 then hands
  // all flags to the selected command, wherever they stood.
  static std::vector<std::string> reorder(const std::vector<std::string>& args, const Selection& sel) {
    std::vector<std::string> out;
    for (size_t i : sel.pathWords) out.push_back(args[i]);
    for (size_t i = 0; i < args.size(); ++i) {
      if (std::find(sel.pathWords.begin(), sel.pathWords.end(), i) == sel.pathWords.end()) out.push_back(args[i]);
    }
    return out;
  }

  // The parser family's report: "Error: ..." and its hints on standard error, then
  // the first sentence on an error line.
  static int parseFailure(const std::string& sentence, const std::vector<std::string>& hints, const CLI::App* app) {
    std::string text = "Error: " + sentence + "\n";
    if (!hints.empty()) {
      text += "\nDid you mean this?\n";
      for (const std::string& h : hints) text += "\t" + h + "\n";
      text += "\n";
    }
    text += "Run '" + commandPath(app) + " --help' for usage.\n";
    std::cerr << text << std::flush;
    Errorln(sentence);
    return 1;
  }

  int unknownCommand(const Selection& sel) {
    std::vector<std::string> names;
    for (CLI::App* c : children(sel.app)) names.push_back(c->get_name());
    return parseFailure("unknown command \"" + sel.unknownWord + "\" for \"" + commandPath(sel.app) + "\"",
                        ostool::Suggestions(sel.unknownWord, names), sel.app);
  }

  // A word the command takes no word for. The flags it may have meant: those whose
  // name is the word without its dashes or within two edits of it.
  int unknownArgument(const std::string& word, const CLI::App* app) {
    const std::string bare = word.substr(std::min(word.find_first_not_of('-'), word.size()));
    std::vector<std::string> hints;
    for (const CLI::Option* opt : app->get_options()) {
      if (!opt->nonpositional()) continue;
      for (const std::string& name : opt->get_lnames()) {
        if (!bare.empty() && ostool::EditDistance(bare, name) <= 2) hints.push_back("--" + name);
      }
    }
    return parseFailure("unknown argument \"" + word + "\" for \"" + commandPath(app) + "\"", hints, app);
  }

  // Splits the words after the command's own into its flags (with their values)
  // and its other words. A flag of another command, or of none, anywhere on the
  // line, or a value flag at the end without its value, ends the run.
  int splitFlags(const std::vector<std::string>& args, CLI::App* app, std::vector<std::string>& flags,
                 std::vector<std::string>& words) {
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a == "--") {
        words.insert(words.end(), args.begin() + static_cast<long>(i) + 1, args.end());
        break;
      }
      if (a.size() < 2 || a[0] != '-') {
        words.push_back(a);
        continue;
      }
      const CLI::Option* opt = findFlag(app, a);
      if (!opt) return parseFailure("unknown flag: " + a.substr(0, a.find('=')), {}, app);
      flags.push_back(a);
      if (takesValue(opt) && a.find('=') == std::string::npos) {
        if (i + 1 == args.size()) return parseFailure("flag needs an argument: " + a, {}, app);
        flags.push_back(args[++i]);
      }
    }
    return 0;
  }

  // Key flags, then the configuration file, below the environment. Non-zero: the
  // run ends with that status before anything else happens.
  int initConfig(Command& c, bool warnUnknownKeys = true) {
    for (CLI::App* a = c.app; a; a = a->get_parent()) {
      auto it = byApp.find(a);
      if (it == byApp.end()) continue;
      for (const auto& f : it->second->keyFlags) {
        if (f->option->count() == 0) continue;
        if (Error err = cfg.Set(f->key, f->value)) {
          Errorln("--", ostool::AsciiLower(f->key), ": ", err);
          return 1;
        }
      }
    }
    auto [source, err] = ConfigFilePath(cfgFile);
    if (err) {
      Errorln(err);
      return 1;
    }
    FileSettings file;
    bool missing = false;
    if (Error readErr = ReadConfigFile(source.path, file, missing)) {
      if (missing && !source.named) return checkValueSizes();  // no default file: nothing to read
      const std::string text = Sprintf("config file %s not read: %s", source.path, readErr);
      if (source.named) {
        Errorln(text);
        return 1;
      }
      output::Warnln(text);
      return checkValueSizes();
    }
    Infoln("Using config file:", source.path);
    configFileUsed = source.path;
    for (const std::string& w : file.warnings) output::Warnln(Sprintf("config file %s: %s", source.path, w));
    const std::vector<std::string> known = taskrunner::KnownKeyNames();
    for (const FileSetting& entry : file.entries) {
      const std::string name = ostool::AsciiUpper(entry.key);
      if (!IsSettableKey(name)) {
        std::string line = Sprintf("config file %s: unknown key %s", source.path, entry.key);
        if (auto near = ostool::Suggestions(name, known); !near.empty()) {
          line += Sprintf(" (did you mean %s?)", near.front());
        }
        if (warnUnknownKeys) output::Warnln(line);
        unknownFileKeys.push_back(entry.key);
      } else if (!entry.text) {
        output::Warnln(Sprintf("config file %s: %s is not a single value, left out", source.path, entry.key));
      }
    }
    if (Error setErr = ApplyFileSettings(file, cfg)) {
      Errorln(Sprintf("config file %s not applied: %s", source.path, setErr));
      return 1;
    }
    return checkValueSizes();
  }

  // A value that every child would inherit and that the kernel would refuse.
  int checkValueSizes() {
    for (const taskrunner::KeyRow& row : taskrunner::KnownKeys()) {
      std::string holder;
      const std::string* value = taskrunner::LookupEnv(row.name, holder);
      if (value && value->size() > kMaxValueBytes) {
        Errorln(Sprintf("%s is %d bytes long; a setting may hold at most %d", row.name, value->size(),
                        kMaxValueBytes));
        return 1;
      }
    }
    return 0;
  }

  // A command's own help. App::help() would show the parsed subcommand's instead.
  std::string helpOf(const CLI::App* app) { return formatter->make_help(app, "", CLI::AppFormatMode::Normal); }

  // help [command path]: that command's help; a path that names no command gets the
  // parser family's notice and the root's help.
  int runHelp() {
    CLI::App* target = &root;
    for (const std::string& word : helpPath) {
      std::vector<CLI::App*> subs = children(target);
      auto it = std::find_if(subs.begin(), subs.end(), [&](CLI::App* c) { return c->get_name() == word; });
      if (it == subs.end()) {
        std::string topic;
        for (const std::string& w : helpPath) topic += (topic.empty() ? "\"" : " \"") + w + "\"";
        std::cout << "Unknown help topic [" << topic << "]\n";
        target = &root;
        break;
      }
      target = *it;
    }
    std::cout << helpOf(target);
    return 0;
  }

  // Reads the command line into the tree: the selected command and its flags. Help,
  // the version and every parse error are dealt with here (status set).
  ParsedLine parse(const std::vector<std::string>& args) {
    ParsedLine parsed;
    const Selection sel = select(args);
    if (!sel.unknownWord.empty()) {
      parsed.status = unknownCommand(sel);
      return parsed;
    }
    const std::vector<std::string> ordered = reorder(args, sel);
    const std::vector<std::string> rest(ordered.begin() + static_cast<long>(sel.pathWords.size()), ordered.end());
    std::vector<std::string> flags, words;
    if (int status = splitFlags(rest, sel.app, flags, words)) {
      parsed.status = status;
      return parsed;
    }
    // Help reads further words as the command to explain. Anywhere else a stray
    // word ends the run: ignored, "install tavira dry-run" would install live.
    if (sel.app == help) {
      helpPath = words;
    } else if (!words.empty()) {
      parsed.status = unknownArgument(words.front(), sel.app);
      return parsed;
    }

    std::vector<std::string> line(ordered.begin(), ordered.begin() + static_cast<long>(sel.pathWords.size()));
    line.insert(line.end(), flags.begin(), flags.end());
    std::vector<std::string> rev(line.rbegin(), line.rend());
    try {
      root.parse(rev);
    } catch (const CLI::CallForHelp&) {
      std::cout << helpOf(selected());
      parsed.status = 0;
      return parsed;
    } catch (const CLI::CallForVersion& v) {
      std::cout << v.what() << '\n';
      parsed.status = 0;
      return parsed;
    } catch (const CLI::ParseError& e) {
      parsed.status = parseFailure(e.what(), {}, sel.app);
      return parsed;
    }
    CLI::App* app = selected();
    parsed.command = commandPath(app);
    parsed.dryRun = dryRun;
    parsed.resume = resume;
    for (CLI::App* a = app; a; a = a->get_parent()) {
      auto it = byApp.find(a);
      if (it == byApp.end()) continue;
      for (const auto& f : it->second->keyFlags) {
        if (f->option->count() > 0) parsed.keyFlags[f->key] = f->value;
      }
    }
    return parsed;
  }

  // Every command with its subcommands and flags, for the completion script.
  void completionNodes(CLI::App* app, const std::string& path, std::vector<CompletionNode>& nodes) {
    CompletionNode node{path, {}, {}, {}};
    std::vector<CLI::App*> subs = children(app);
    for (CLI::App* c : subs) node.subcommands.push_back(c->get_name());
    for (const CLI::Option* opt : app->get_options()) {
      if (!opt->nonpositional()) continue;
      for (const auto& l : opt->get_lnames()) {
        node.flags.push_back("--" + l);
        if (takesValue(opt)) node.valueFlags.push_back("--" + l);
      }
      for (const auto& sn : opt->get_snames()) node.flags.push_back("-" + sn);
    }
    nodes.push_back(std::move(node));
    for (CLI::App* c : subs) completionNodes(c, path.empty() ? c->get_name() : path + " " + c->get_name(), nodes);
  }

  std::vector<std::string> invokedLine(const std::vector<std::string>& args) const {
    std::vector<std::string> line{program};
    line.insert(line.end(), args.begin(), args.end());
    return line;
  }

  // check reads the configuration as install does; with --output json nothing but
  // the document reaches standard output, so the configuration's lines go to standard error.
  int runCheck(Command& c) {
    output::StdoutToStderr aside(checkOutput == "json");
    const int status = initConfig(c, false);
    aside.Restore();
    if (status) return status;
    CheckOptions opts;
    opts.output = checkOutput;
    opts.key = checkKey;
    opts.hosts = checkHosts;
    opts.configFile = configFileUsed;
    opts.unknownFileKeys = unknownFileKeys;
    return RunCheck(opts, cfg);
  }

  int execute(const std::vector<std::string>& args) {
    const ParsedLine parsed = parse(args);
    if (parsed.status >= 0) return parsed.status;
    CLI::App* app = selected();
    if (app == help) return runHelp();
    if (app == completion) {
      std::cout << helpOf(completion);
      return 0;
    }
    if (app == completionBash) {
      std::vector<CompletionNode> nodes;
      completionNodes(&root, "", nodes);
      std::cout << BashCompletion("orvex-installer", nodes, taskrunner::RegisteredNames());
      return 0;
    }
    taskrunner::FlagDryRun = dryRun;
    taskrunner::FlagYes = yes;

    Command& c = *byApp.at(app);
    if (app == checkApp) return runCheck(c);
    if (afterRun.Owns(app)) {
      output::StdoutToStderr aside(afterRun.JsonOutput(app));
      const int status = initConfig(c, false);
      aside.Restore();
      return status ? status : afterRun.Run(app, cfg, configFileUsed, unknownFileKeys);
    }
    // Every install command changes the host (dry runs make links and open ports):
    // one at a time.
    const bool installs = c.row != nullptr;
    if (installs) {
      int holder = 0;
      if (Error err = ostool::TakeRunLock(kRunLockPath, holder)) {
        Errorln(err);
        return 1;
      }
    }
    if (int status = initConfig(c)) return status;
    if (!c.row) {
      Infoln("hello orvex");
      return 0;
    }
    if (!skipCheck) {
      CheckOptions gate;
      if (c.row->task) {
        gate.mod = c.row->task;
        gate.modGiven = true;
      }
      gate.configFile = configFileUsed;
      gate.key = installKey;
      if (int status = RunPreflight(gate, cfg)) return status;
    }
    manager::StartRun(invokedLine(args), c.row->task ? std::string("install ") + c.row->name : "install",
                      taskrunner::FlagDryRun, skipCheck);
    // After the summary: what the dry run did and did not do.
    if (taskrunner::FlagDryRun) ostool::AtExit([](int) { Infoln(common::DryRunClosingLine()); });
    if (resume) {
      if (Error err = manager::PrepareResume(cfg)) {
        Errorln(err);
        return 1;
      }
    }
    if (!c.row->task) {
      manager::IM().Run();
      return 0;
    }
    if (c.row->announce) Infoln(c.row->announce);
    manager::IM().RunTask(c.row->task);
    return 0;
  }
};

CommandTree::CommandTree() : impl_(std::make_unique<Impl>()) { impl_->build(); }
CommandTree::~CommandTree() = default;

int CommandTree::Execute(const std::vector<std::string>& args) { return impl_->execute(args); }
void CommandTree::SetProgram(std::string program) { impl_->program = std::move(program); }
ParsedLine CommandTree::Parse(const std::vector<std::string>& args) { return impl_->parse(args); }

void Execute(int argc, char** argv) {
  static CommandTree* tree = new CommandTree();  // lives until the process ends
  if (argc > 0) tree->SetProgram(argv[0]);
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = tree->Execute(args);
  ostool::Exit(status);
}

}  // namespace orvex::cmd
