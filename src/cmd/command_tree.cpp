#include "cmd/command_tree.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>

#include "cmd/init_config.h"
#include "core/config.h"
#include "core/config_keys.h"
#include "core/install_manager.h"
#include "core/taskrunner.h"
#include "deploy/appliers.h"
#include "host/exit.h"
#include "host/output.h"

namespace orvex::cmd {
namespace {

using output::Errorln;
using output::Infoln;

const char* const kRootLong =
    "orvex-installer is a one-step installer for Zelvane container manager environment.\n"
    "Accept configs through env:\n";

// One row per command, in the order the commands are attached.
struct CommandSpec {
  const char* variable;  // the command's variable name, for readers of the code
  const char* name;
  const char* parent;  // "" for the root, "root" or "install"
  const char* shortText;
  const char* longText;
  const char* announce;  // an information line before the task, or null
  const char* task;      // the task the command runs, or null for root/install
  std::vector<const char*> keyFlags;
  bool dryRun = false;
};

const std::vector<CommandSpec>& commandTable() {
  static const std::vector<CommandSpec> table = {
      {"busCmd", "k8s", "install", "install k8s clusters", "install k8s clusters", nullptr, "k8s",
       {"K8S_VERSION", "BUSINESS_MASTERS", "BUSINESS_NODES"}},
      {"etcdCmd", "etcd", "install", "install etcd", "install etcd", "install etcd", "etcd", {}},
      {"taviraCmd", "tavira", "install", "install tavira", "install tavira", nullptr, "tavira", {}, true},
      {"installCmd", "install", "root", "install software", "install a lot of software", nullptr, nullptr,
       {"HOSTNAME", "K8S_VIP", "BUSINESS_MASTERS", "MOD"}},
      {"varroCmd", "varro", "install", "install varro", "install varro", "install varro", "varro", {}},
      {"orvexCmd", "dunmo", "install", "install dunmo", "install dunmo", nullptr, "dunmo", {"K8S_VIP", "HOSTNAME"}},
      {"irloCmd", "irlo", "install", "install irlo", "install irlo", "install irlo", "irlo", {}},
      {"pembaCmd", "pemba", "install", "install pemba", "install pemba", "install pemba", "pemba", {}, true},
      {"osmerCmd", "osmer", "install", "install osmer", "install osmer", "install osmer", "osmer", {}},
      {"mysqlClusterCmd", "mysql-cluster", "install", "install mysql-cluster", "install mysql-cluster", nullptr,
       "mysql-cluster", {}},
      {"mysqlCmd", "mysql", "install", "install mysql", "install mysql", nullptr, "mysql", {}},
      {"nfsCmd", "nfs", "install", "install nfs", "install nfs", nullptr, "nfs", {}},
      {"pipelineCmd", "pipeline", "install", "install pipeline", "install pipeline", nullptr, "pipeline", {}},
      {"meridelCmd", "platform", "install", "install console & almon", "install console & almon",
       "install console & almon", "platform", {}},
  };
  return table;
}

struct KeyFlag {
  std::string key;  // the environment name
  std::string value;
  CLI::Option* option = nullptr;
};

struct Command {
  const CommandSpec* spec = nullptr;  // null for the root
  CLI::App* app = nullptr;
  std::string shortText;
  std::string longText;
  std::vector<std::unique_ptr<KeyFlag>> keyFlags;
  bool dryRun = false;
};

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
    std::vector<std::pair<std::string, std::string>> rows;
    for (const CLI::Option* opt : app->get_options()) {
      std::string names;
      for (const auto& s : opt->get_snames()) names += "-" + s + ", ";
      if (names.empty()) names = "    ";
      for (const auto& l : opt->get_lnames()) names += "--" + l;
      if (opt->get_type_size() != 0 && opt->get_items_expected_min() > 0) names += " string";
      rows.emplace_back(names, opt->get_description());
    }
    size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.first.size());
    for (const auto& [names, desc] : rows) {
      out << "  " << names << std::string(width - names.size() + 3, ' ') << desc << '\n';
    }
    if (!subs.empty()) {
      out << "\nUse \"" << path(app) << " [command] --help\" for more information about a command.\n";
    }
    return out.str();
  }

 private:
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
  std::map<std::string, CLI::App*> byName;
  std::string cfgFile;
  bool toggle = false;
  bool dryRun = false;
  CLI::App* help = nullptr;
  std::vector<std::string> helpPath;
  taskrunner::envConfigAdapter cfg;

  Command& add(CLI::App* app, const CommandSpec* spec, std::string shortText, std::string longText) {
    auto c = std::make_unique<Command>();
    c->spec = spec;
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
  }

  void build() {
    auto formatter = std::make_shared<HelpFormatter>(&byApp);
    root.formatter(formatter);
    root.name("orvex-installer");
    root.description("Installer for the Zelvane Solvane Container Engine");
    add(&root, nullptr, "Installer for the Zelvane Solvane Container Engine",
        std::string(kRootLong) + taskrunner::Help());

    CLI::App* install = nullptr;
    std::vector<std::pair<const CommandSpec*, CLI::App*>> pending;
    for (const CommandSpec& spec : commandTable()) {
      CLI::App* parent = nullptr;
      if (std::string(spec.parent) == "root") {
        parent = &root;
      } else if (install) {
        parent = install;
      }
      CLI::App* app = nullptr;
      if (parent) {
        app = parent->add_subcommand(spec.name, spec.shortText);
      } else {
        // Attached to install once it exists; made now so the order of the table holds.
        app = new CLI::App(spec.shortText, spec.name);
      }
      app->formatter(formatter);
      app->allow_extras();
      addCommonFlags(app, spec.name);
      Command& c = add(app, &spec, spec.shortText, spec.longText);
      bindFlagWithConfig(c, spec.keyFlags);
      if (spec.dryRun) app->add_flag("--dry-run", dryRun, "只产生sql和yaml文件，而不实际执行");
      byName[spec.name] = app;
      if (!parent) pending.emplace_back(&spec, app);
      if (std::string(spec.name) == "install") {
        install = app;
        for (auto& [pspec, papp] : pending) {
          install->add_subcommand(CLI::App_p(papp));
        }
        pending.clear();
        // The kubectl prefix and the process-wide manager are made as install is attached.
        common::SetupKubeCmd(cfg);
        manager::SetIM(manager::New(cfg));
      }
    }

    help = root.add_subcommand("help", "Help about any command");
    help->formatter(formatter);
    help->set_help_flag("-h,--help", "help for help");
    help->add_option("command", helpPath, "the command");
    add(help, nullptr, "Help about any command",
        "Help provides help for any command in the application.\n"
        "Simply type orvex-installer help [path to command] for full details.");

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

  Error checkUnknownFlags(CLI::App* app) {
    for (const std::string& extra : app->remaining()) {
      if (extra.size() > 1 && extra[0] == '-') return Error("unknown flag: " + extra);
    }
    return {};
  }

  // Key flags, then the configuration file, below the environment.
  void initConfig(Command& c) {
    for (CLI::App* a = c.app; a; a = a->get_parent()) {
      auto it = byApp.find(a);
      if (it == byApp.end()) continue;
      for (const auto& f : it->second->keyFlags) {
        if (f->option->count() > 0) cfg.Set(f->key, f->value);
      }
    }
    auto [path, err] = ConfigFilePath(cfgFile);
    if (err) {
      Errorln(err);
      ostool::Exit(1);
    }
    FileSettings file;
    if (ReadConfigFile(path, file)) {
      Infoln("Using config file:", path);
      ApplyFileSettings(file, cfg);
    }
  }

  int runHelp() {
    CLI::App* target = &root;
    for (const std::string& word : helpPath) {
      CLI::App* next = nullptr;
      for (CLI::App* s : target->get_subcommands([](const CLI::App*) { return true; })) {
        if (s->get_name() == word) next = s;
      }
      if (!next) {
        std::cout << "Unknown help topic [\"" << word << "\"]\n";
        break;
      }
      target = next;
    }
    std::cout << target->help();
    return 0;
  }

  int execute(const std::vector<std::string>& args) {
    std::vector<std::string> rev(args.rbegin(), args.rend());
    try {
      root.parse(rev);
    } catch (const CLI::CallForHelp&) {
      std::cout << selected()->help();
      return 0;
    } catch (const CLI::CallForVersion& v) {
      std::cout << v.what() << '\n';
      return 0;
    } catch (const CLI::ParseError& e) {
      std::cerr << "Error: " << e.what() << "\nRun 'orvex-installer --help' for usage.\n";
      Errorln(e.what());
      return 1;
    }
    CLI::App* app = selected();
    if (Error err = checkUnknownFlags(app)) {
      std::cerr << "Error: " << err.message() << "\n";
      Errorln(err);
      return 1;
    }
    if (app == help) return runHelp();
    taskrunner::FlagDryRun = dryRun;

    Command& c = *byApp.at(app);
    initConfig(c);
    if (!c.spec) {
      Infoln("hello orvex");
      return 0;
    }
    if (!c.spec->task) {
      manager::IM().Run();
      return 0;
    }
    if (c.spec->announce) Infoln(c.spec->announce);
    manager::IM().RunTask(c.spec->task);
    return 0;
  }
};

CommandTree::CommandTree() : impl_(std::make_unique<Impl>()) { impl_->build(); }
CommandTree::~CommandTree() = default;

int CommandTree::Execute(const std::vector<std::string>& args) { return impl_->execute(args); }

void Execute(int argc, char** argv) {
  static CommandTree* tree = new CommandTree();  // lives until the process ends
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = tree->Execute(args);
  ostool::Exit(status);
}

}  // namespace orvex::cmd
