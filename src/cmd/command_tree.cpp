/*
 * Builds the installer's CLI11 command tree and carries out the command that a line selects. The
 * constructor runs build(), which ties the options to shared members and registers the commands in
 * byApp; execute() then parses the line and looks the selected command up there. Help and
 * completion are answered without reading the configuration, the other commands read it first. An
 * install keeps a fixed order: run lock, configuration, checks, run record, resume, registry
 * question, transcript, tasks. The refusals in that chain come before the first task, so a refused
 * install has run none.
 */
#include "cmd/command_tree.h"

#include <algorithm>
#include <iostream>
#include <string_view>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "cmd/check.h"
#include "cmd/command_tree_impl.h"
#include "cmd/registry_question.h"
#include "cmd/secret_forms.h"
#include "core/config_keys.h"
#include "core/install_manager.h"
#include "core/run_recorder.h"
#include "core/taskrunner.h"
#include "deploy/appliers.h"
#include "deploy/command_runners.h"
#include "host/exit.h"
#include "host/output.h"
#include "host/run_lock.h"

namespace orvex::cmd {

// One row per install command, each attached to its parent as it is made.
struct CommandRow {
  // Also the key under which later rows find this command as their parent, so two rows must not
  // share a name.
  const char* name;
  const char* parent;  // "orvex-installer" or "install"
  const char* shortText;
  const char* longText;
  const char* announce;  // an information line before the task, or null
  const char* task;      // the task the command runs, or null for install's task list
  std::vector<const char*> keyFlags;
  bool dryRun = false;
};

namespace {

using output::Errorln;
using output::Infoln;

// One install at a time per host.
const char* const kRunLockPath = "/run/lock/orvex-installer.lock";

const char* const kRootLong =
    "orvex-installer is a one-step installer for Zelvane container manager environment.\n"
    "Accept configs through env:\n";

// An empty --key would otherwise mean no key at all, and the signature would go
// unverified without a word.
std::string namesAFile(const std::string& path) {
  // CLI11 reads an empty result as accepted and any other text as the reason for refusal. Whether
  // the file exists is not tested here.
  return path.empty() ? "an empty path names no key file" : std::string();
}

const std::vector<CommandRow>& commandTable() {
  // The order counts: a row must stand after its parent's, because build() looks the parent up
  // with at(), which throws when it is not there yet, and install must be first, because
  // keyFlagsOf() takes front() as install. Static storage keeps the row pointers held by the
  // commands valid.
  static const std::vector<CommandRow> table = {
      {"install", "orvex-installer", "install software", "install a lot of software", nullptr, nullptr,
       {keyname::kHostname, keyname::kK8sVip, keyname::kBusinessMasters, keyname::kMod}},
      {"k8s", "install", "install k8s clusters", "install k8s clusters", nullptr, "k8s",
       {keyname::kK8sVersion, keyname::kBusinessMasters, keyname::kBusinessNodes}},
      {"etcd", "install", "install etcd", "install etcd", "install etcd", "etcd", {}},
      {"tavira", "install", "install tavira", "install tavira", nullptr, "tavira", {}, true},
      {"varro", "install", "install varro", "install varro", "install varro", "varro", {}},
      {"dunmo", "install", "install dunmo", "install dunmo", nullptr, "dunmo", {keyname::kK8sVip, keyname::kHostname}},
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

// A task's command takes install's key flags too (its task list aside), after its own.
std::vector<const char*> keyFlagsOf(const CommandRow& row) {
  // For k8s the own keys are version, masters and nodes. Of install's four, hostname and VIP are
  // added, masters is already there and MOD is left out, which gives five flags.
  std::vector<const char*> keys = row.keyFlags;
  if (std::string_view(row.parent) != "install") return keys;
  for (const char* key : commandTable().front().keyFlags) {
    // Compared as text, not as pointers, and needed because CLI11 throws when one command gets the
    // same option name twice.
    const bool mine = std::any_of(keys.begin(), keys.end(), [&](const char* k) { return std::string_view(k) == key; });
    if (!mine && std::string_view(key) != keyname::kMod) keys.push_back(key);
  }
  return keys;
}

}  // namespace

struct CommandTree::Impl : CommandTreeCore {
  // Registers a command so that execute() can find it through byApp. The commands vector owns each
  // one through a unique_ptr, so the raw pointers in byApp and the returned references stay valid
  // while the vector grows. A null row means that the command is no install.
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

  // Each call binds the same cfgFile and color, so later code need not ask which command received
  // the flag.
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
      // CLI11 then collects unmatched words instead of throwing; parse() has by that time taken or
      // refused such words itself.
      app->allow_extras();
      addCommonFlags(app, row.name);
      Command& c = add(app, &row, row.shortText, row.longText);
      bindFlagWithConfig(c, keyFlagsOf(row));
      // The help text says that only the SQL and YAML files are produced and nothing is carried
      // out. On a row without dryRun the pre-parser refuses the flag as unknown.
      if (row.dryRun) app->add_flag("--dry-run", dryRun, "只产生sql和yaml文件，而不实际执行");
      app->add_flag("--resume", resume, "skip the steps that the last failed run of this command installed");
      app->add_flag("--skip-check", skipCheck, "install without the preflight checks (see orvex-installer check)");
      app->add_option("--key", installKey, "verify the package's SHA256SUMS.sig with this Ed25519 public key (PEM)")
          ->check(namesAFile);
      app->add_flag("--yes", yes, "answer yes to every question (reinstalling the registry)");
    }
    // Before any command runs: the kubectl prefix from the environment's KUBECONFIG alone.
    kubectl = common::KubeCmdFor(cfg);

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
    bindFlagWithConfig(check, {keyname::kMod, keyname::kK8sVip, keyname::kHostname, keyname::kBusinessMasters});
    checkApp->add_option("--output", checkOutput, "text or json")->check(CLI::IsMember({"text", "json"}));
    checkApp->add_option("--key", checkKey, "public key (PEM) that SHA256SUMS.sig must verify with")->check(namesAFile);
    checkApp->add_flag("--hosts", checkHosts, "also check every master and node through Ansible (ssh, root, resources, ports)");
    checkApp->add_flag("--cluster", checkCluster, "also ask the cluster, read-only, whether it answers the package's kubectl");

    const char* planShort = "show what an install would change on the cluster and this host, changing nothing";
    planApp = root.add_subcommand("plan", planShort);
    planApp->formatter(formatter);
    planApp->allow_extras();
    addCommonFlags(planApp, "plan");
    Command& plan =
        add(planApp, nullptr, planShort,
            "plan [TASK...] renders every file as install would (the tasks as install takes them,\n"
            "MOD when none is named) and asks the cluster, read-only, what would change: each\n"
            "manifest through kubectl diff, each chart release through helm status; SQL loads, the\n"
            "cluster script and this host's links, firewall ports and sysctl files are listed, not\n"
            "compared. Changes nothing and records no run; secrets are masked in every form. Exit\n"
            "status 0 when nothing would be created, changed or installed, 2 when something would,\n"
            "1 when the plan could not be made.");
    bindFlagWithConfig(plan, {keyname::kMod, keyname::kK8sVip, keyname::kHostname, keyname::kBusinessMasters});
    planApp->add_option("--output", planOpts.output, "text or json")->check(CLI::IsMember({"text", "json"}));
    planApp->add_flag("--diff", planOpts.diff, "also print the unified diffs, secrets masked");

    const char* uninstallShort = "remove platform components from the cluster, keeping their data";
    uninstallApp = root.add_subcommand("uninstall", uninstallShort);
    uninstallApp->formatter(formatter);
    uninstallApp->allow_extras();
    addCommonFlags(uninstallApp, "uninstall");
    Command& uninstall =
        add(uninstallApp, nullptr, uninstallShort,
            "uninstall [TASK...] removes platform components (tavira: every component it installed,\n"
            "the last first; MOD when none is named) with what their installs applied, and their Helm\n"
            "releases. Data is kept: every volume bound to a claim in their namespaces is set to\n"
            "Retain first, and no claim, namespace or host directory is deleted. The database and\n"
            "the releases' values are backed up under bin/logs/backups first. It lists what it will\n"
            "do and asks on a terminal; without one it needs --yes. --purge-data also deletes the\n"
            "claims and namespaces, once the namespaces are typed or named by --confirm-purge.");
    bindFlagWithConfig(uninstall, {keyname::kMod});
    // Writes to uninstallOpts, as --yes and --resume below do. Install has flags spelled alike,
    // but they set other members, so neither command's settings reach the other.
    uninstallApp->add_flag("--dry-run", uninstallOpts.dryRun, "list what would be removed and write the commands to dry-run.sh");
    uninstallApp->add_flag("--yes", uninstallOpts.yes, "remove without asking (data is still kept)");
    uninstallApp->add_flag("--no-backup", uninstallOpts.noBackup, "remove without backing up the database and the values");
    uninstallApp->add_flag("--purge-data", uninstallOpts.purgeData, "also delete the claims and namespaces: their data is gone");
    uninstallApp->add_option("--confirm-purge", uninstallOpts.confirmPurge,
                             "the namespaces whose data --purge-data deletes, comma-separated, without a terminal");
    uninstallApp->add_flag("--resume", uninstallOpts.resume, "skip the components that the last failed uninstall removed");

    // afterRun creates these subcommands itself. Registering them here is what lets execute() find
    // their Command, since byApp.at() throws for an app it does not hold.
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
    // CLI11 reports this flag by throwing CallForVersion, which parse() catches, prints and turns
    // into status 0.
    root.set_version_flag("--version", std::string("orvex-installer version ") + ORVEX_VERSION);
  }

  // The words as typed, with the program name in front, not the reordered line that parse() hands
  // to CLI11.
  std::vector<std::string> invokedLine(const std::vector<std::string>& args) const {
    std::vector<std::string> line{program};
    line.insert(line.end(), args.begin(), args.end());
    return line;
  }

  // check reads the configuration as install does; with --output json nothing but
  // the document reaches standard output, so the configuration's lines go to standard error.
  int runCheck(Command& c) {
    output::StdoutToStderr aside(checkOutput == "json");
    // false silences the warnings about unknown keys in the file; readConfig() still collects them
    // in unknownFileKeys.
    const int status = initConfig(c, false);
    // Restored before RunCheck(), which sets up its own redirection and must write the document to
    // standard output.
    aside.Restore();
    if (status) return status;
    CheckOptions opts = fileFacts();
    opts.output = checkOutput;
    opts.key = checkKey;
    opts.hosts = checkHosts;
    opts.cluster = checkCluster;
    return RunCheck(opts, cfg);
  }

  int execute(const std::vector<std::string>& args) {
    const ParsedLine parsed = parse(args);
    // A status of 0 or more means that parse() has finished the line: help or version was printed,
    // or the line was refused. Below 0 the command still has to run.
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
    Command& c = *byApp.at(app);
    if (app == checkApp) return runCheck(c);
    if (app == uninstallApp) {
      int holder = 0;
      // The same lock path as the installs use, so an uninstall and an install exclude each other.
      // It is taken before the configuration is read; check and plan take none.
      if (Error err = ostool::TakeRunLock(kRunLockPath, holder)) {
        Errorln(err);
        return 1;
      }
      if (int status = initConfig(c, false)) return status;
      uninstallOpts.kubectl = kubectl;
      return RunUninstall(uninstallOpts, cfg, invokedLine(args));
    }
    if (app == planApp) {
      output::StdoutToStderr aside(planOpts.output == "json");
      const int status = initConfig(c, false);
      aside.Restore();
      planOpts.kubectl = kubectl;
      // The status of RunPlan() becomes the exit status, where 2 means that something would
      // change, as the help text promises, so it must not be folded into 0 or 1.
      return status ? status : RunPlan(planOpts, cfg);
    }
    if (afterRun.Owns(app)) {
      output::StdoutToStderr aside(afterRun.JsonOutput(app));
      const int status = initConfig(c, false);
      aside.Restore();
      return status ? status : afterRun.Run(app, cfg, fileFacts(), kubectl);
    }
    // Every install command changes the host (dry runs make links and open ports):
    // one at a time.
    const bool installs = c.row != nullptr;
    // Of the commands that get this far, the bare root is the one without a row; it takes no lock
    // and ends at the greeting below.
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
    // --skip-check skips the checks, never a key the operator named, nor a
    // configuration file the operator wrote.
    if (skipCheck && !installKey.empty()) {
      // With the checks on, the key goes to the gate below through gate.key instead, so this call
      // is needed only when they are skipped.
      if (int status = RunSignatureCheck(installKey)) return status;
    }
    // readConfig() only warns about a broken default file and does not fail, so without this test
    // the install would go on with the environment and defaults.
    if (skipCheck && !brokenConfigFile.empty()) return RefuseBrokenConfig(fileFacts());
    if (!skipCheck) {
      CheckOptions gate = fileFacts();
      // A single-task command overrides MOD for the checks: "install etcd" is checked for etcd,
      // whatever list the configuration holds.
      if (c.row->task) {
        gate.mod = c.row->task;
        gate.modGiven = true;
      }
      gate.key = installKey;
      gate.dryRun = dryRun;
      // Passed by address: the checks and the run below work with one and the same images object.
      gate.images = &images;
      if (int status = RunPreflight(gate, cfg)) return status;
    }
    // Comes after the preflight, so an install refused there has started no run, and before the
    // recorder is given its sources. The name is "install etcd" for that task's command and plain
    // "install" for the task list.
    manager::StartRun(invokedLine(args), c.row->task ? std::string("install ") + c.row->name : "install",
                      dryRun, skipCheck);
    manager::Recorder().SetSources(keySources);
    // After the summary: what the dry run did and did not do.
    std::shared_ptr<common::DryRunScript> script;
    if (dryRun) {
      script = std::make_shared<common::DryRunScript>(manager::Recorder().Argv());
      // The lambda holds its own shared_ptr, so the script still exists when the exit hook asks
      // for its closing line, after this function's copy is gone.
      ostool::AtExit([script](int) { Infoln(script->ClosingLine()); });
    }
    if (resume) {
      // Must precede the InstalledBefore() test below, which drops the steps that the resume
      // skips.
      if (Error err = manager::PrepareResume(cfg)) {
        Errorln(err);
        return 1;
      }
    }
    // Before anything changes: whether an installed registry may be replaced. A
    // step that the resume skips replaces nothing.
    std::vector<PlannedTask> runs = TasksThatRun(c.row->task ? c.row->task : "", c.row->task != nullptr, cfg);
    // When the failed run had already installed the registry step, that step leaves the list here,
    // and the question below is not raised for it.
    std::erase_if(runs, [](const PlannedTask& t) { return manager::Recorder().InstalledBefore(t.name, t.parent); });
    std::optional<manager::Answer> registryAnswer;
    if (int status = SettleRegistryReinstall(runs, cfg, dryRun, yes, registryAnswer)) {
      manager::Recorder().Discard();  // nothing ran: no record
      return status;
    }
    if (registryAnswer) manager::Recorder().AddAnswer(*registryAnswer);
    // Opened once no refusal above can end the install any more. It is given the secret forms
    // itself, apart from those that initConfig() passed to MaskSecret().
    manager::StartTranscript(SecretForms(ConfigSecretValues(cfg)));
    // Chosen once: no task asks which it is.
    std::unique_ptr<taskrunner::CommandRunner> commands = common::NewCommandRunner(script);
    // The run works through *commands, so that pointer is declared first and therefore destroyed
    // after it.
    taskrunner::Run run{cfg, ostool::Context::Background(), *commands, kubectl, manager::Recorder(), images};
    manager::InstallManager im(run);
    if (!c.row->task) {
      im.Run();
      return 0;
    }
    if (c.row->announce) Infoln(c.row->announce);
    im.RunTask(c.row->task);
    return 0;
  }
};

// The tree is complete when the constructor returns, so Parse() and Execute() need no further
// set-up; SetProgram() gives the name that invokedLine() puts first.
CommandTree::CommandTree() : impl_(std::make_unique<Impl>()) { impl_->build(); }
// Defined here because unique_ptr needs the complete Impl to delete it, and this is where Impl is
// defined.
CommandTree::~CommandTree() = default;

int CommandTree::Execute(const std::vector<std::string>& args) { return impl_->execute(args); }
void CommandTree::SetProgram(std::string program) { impl_->program = std::move(program); }
// Reads the line without running the command, though a refusal, help or version is still printed.
ParsedLine CommandTree::Parse(const std::vector<std::string>& args) { return impl_->parse(args); }

void Execute(int argc, char** argv) {
  // Held by a pointer that is never deleted, so leaving the process runs no destructor of the
  // tree.
  static CommandTree* tree = new CommandTree();  // lives until the process ends
  if (argc > 0) tree->SetProgram(argv[0]);
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = tree->Execute(args);
  ostool::Exit(status);
}

}  // namespace orvex::cmd
