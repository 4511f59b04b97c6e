#include "deploy/appliers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "core/config_keys.h"
#include "core/run_record.h"
#include "core/run_recorder.h"
#include "core/taskrunner.h"
#include "deploy/manifest_objects.h"
#include "deploy/templating.h"
#include "host/context.h"
#include "host/filetool.h"
#include "host/output.h"
#include "host/pathtool.h"
#include "host/quoting.h"
#include "host/secrets.h"
#include "host/shell.h"

namespace orvex::common {
namespace {

using ostool::ShellQuote;

constexpr const char* kDefaultKubeCmd = "/usr/local/bin/kubectl ";

// The script that this run has started, empty before its first append, and how
// many commands it holds.
struct DryRunState {
  std::string script;
  int commands = 0;
};

DryRunState& dryRunState() {
  static DryRunState s;
  return s;
}

// What the run did to this host, in order, each once.
struct HostSteps {
  std::vector<std::string> links;
  std::vector<int> ports;
};

HostSteps& hostSteps() {
  static HostSteps h;
  return h;
}

std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The script's first lines: what made it and how to run it.
std::string scriptHeader(const std::string& script) {
  std::vector<std::string> argv = manager::Recorder().Argv();
  if (argv.empty()) argv.push_back("orvex-installer");
  return fmt::format(
      "#!/usr/bin/env bash\n"
      "# {}\n"
      "# written by that dry run at {}; nothing in it has been run\n"
      "# replay with: bash {}\n",
      manager::MaskedCommandLine(argv), manager::IsoUtc(std::chrono::system_clock::now()), ShellQuote(script));
}

struct KubeState {
  std::string cmd = kDefaultKubeCmd;
  bool initKubeCmd = false;
};

KubeState& kube() {
  static KubeState k;
  return k;
}

// Runs an applier's command on the terminal; a non-zero code fails with `failure`.
// `cmd`: a command line, or an ostool::Command that echoes another.
template <typename Cmd>
Error apply(const ostool::Context& ctx, const Cmd& cmd, const char* failure) {
  ostool::ExecResult r =
      ostool::Bash(ctx, cmd, ostool::InStream::Stdin(), ostool::OutStream::Stdout(), ostool::OutStream::Stderr());
  if (r.code != 0) return Errorf(failure, r.code);
  return r.err;
}

}  // namespace

const std::string& KubeCmd() { return kube().cmd; }

void SetupKubeCmd(const taskrunner::Config& cfg) {
  KubeState& k = kube();
  if (k.initKubeCmd) return;
  std::string kubeconfig = cfg.Get(keyname::kKubeconfig);
  if (!kubeconfig.empty()) k.cmd = fmt::sprintf("kubectl --kubeconfig=%s ", ShellQuote(kubeconfig));
  k.initKubeCmd = true;
}

void ResetKubeCmd() { kube() = KubeState(); }

std::string DryRunScript() { return pathtool::TmpPath() + "/dry-run.sh"; }

Error RecordDryRun(std::string_view line) {
  if (Error err = ostool::Context::Background().Err()) return err;
  const std::string script = DryRunScript();
  DryRunState& state = dryRunState();
  const bool first = state.script != script;
  // An earlier process with the same id may have left its script here: the run's
  // own is made anew, owner-only. Anything else in its place (a link, a
  // directory, a FIFO, a device) is refused by the open below, never followed.
  struct stat st {};
  if (first && ::lstat(script.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::unlink(script.c_str());
  auto [f, err] = filetool::OpenRegular(script, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | (first ? O_EXCL : 0),
                                        0600);
  std::string text;
  if (!err && first) {
    if (::fchmod(f.fd(), 0600) != 0) {
      err = filetool::SysError("chmod", script, errno);
    } else {
      state.script = script;
      state.commands = 0;
      text = scriptHeader(script);
    }
  }
  if (!err) {
    text += line;
    text += '\n';
    // One write per line, so that each line lands whole at the end of the script.
    err = filetool::WriteAll(f.fd(), text, script);
  }
  if (!err) {
    if (Error closeErr = f.Close()) err = Errorf("%s: %s", script, closeErr);
  }
  if (err) {
    output::Errorf("the dry-run script misses a command: %s\n", err);
  } else {
    ++state.commands;
  }
  return err;
}

void ResetDryRunScript() {
  dryRunState() = DryRunState();
  hostSteps() = HostSteps();
}

void NoteLink(const std::string& path) {
  std::vector<std::string>& links = hostSteps().links;
  if (std::find(links.begin(), links.end(), path) == links.end()) links.push_back(path);
}

void NoteFirewallPort(int port) {
  std::vector<int>& ports = hostSteps().ports;
  if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
}

std::string DryRunClosingLine() {
  const DryRunState& state = dryRunState();
  std::string line = fmt::format("dry run: the cluster was not changed; {} command{} {} in {}", state.commands,
                                 state.commands == 1 ? "" : "s", state.commands == 1 ? "is" : "are", DryRunScript());
  std::vector<std::string> parts;
  const HostSteps& host = hostSteps();
  if (!host.links.empty()) {
    // Links of one directory read as dir/{a,b,c}.
    const std::string dir = parentOf(host.links.front());
    const bool oneDir = std::all_of(host.links.begin(), host.links.end(),
                                    [&](const std::string& l) { return parentOf(l) == dir; });
    std::string text = host.links.size() == 1 ? "link " : "links ";
    if (oneDir && host.links.size() > 1) {
      text += dir + "/{";
      for (std::size_t i = 0; i < host.links.size(); ++i) {
        text += (i ? "," : "") + host.links[i].substr(dir.size() + 1);
      }
      text += "}";
    } else {
      for (std::size_t i = 0; i < host.links.size(); ++i) text += (i ? ", " : "") + host.links[i];
    }
    parts.push_back(text);
  }
  if (!host.ports.empty()) {
    std::string text = host.ports.size() == 1 ? "firewall port " : "firewall ports ";
    for (std::size_t i = 0; i < host.ports.size(); ++i) text += fmt::format("{}{}/tcp", i ? ", " : "", host.ports[i]);
    parts.push_back(text);
  }
  if (!parts.empty()) {
    line += "; this host: ";
    for (std::size_t i = 0; i < parts.size(); ++i) line += (i ? ", " : "") + parts[i];
  }
  return line + "; see 'orvex-installer plan' for what would change on the cluster";
}

void LinkPackageTools(const ostool::Context& ctx, taskrunner::CommandRunner& run,
                      const std::array<const char*, 3>& tools) {
  const std::string binPath = pathtool::BinPath();
  const std::string bin = ShellQuote(binPath);
  for (const char* tool : tools) {
    const std::string path = binPath + "/" + tool;
    auto [exists, err] = filetool::PathExists(path);
    // A link to nothing, or to what cannot run, would replace a working tool.
    struct stat st {};
    if (err) {
      output::Warnf("%s, /usr/local/bin/%s is left as it is\n", err, tool);
    } else if (!exists) {
      output::Warnf("%s is missing from the package, /usr/local/bin/%s is left as it is\n", path, tool);
    } else if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 ||
               ::access(path.c_str(), X_OK) != 0) {
      output::Warnf("%s is not a non-empty executable regular file, /usr/local/bin/%s is left as it is\n", path,
                    tool);
    } else {
      const std::string link = std::string("/usr/local/bin/") + tool;
      const int code = run.ChangeHost(ctx, {fmt::sprintf("ln -sf %s/%s %s", bin, tool, link),
                                            taskrunner::Echo::Console, "link " + link});
      if (code == 0) NoteLink(link);
    }
  }
}

Error LoadYAML(const ostool::Context& ctx, taskrunner::CommandRunner& run, const std::string& filename,
               ConfigMap& replace) {
  WithRelease(replace);
  WithImage(replace);
  auto [oFile, err] = PrepareFile(filename, replace);
  if (err) return err;

  const std::string cmd = KubeApply(oFile);
  NoteManifest(oFile);
  return run.Apply(ctx, {{oFile}, {filename}, {cmd}, [cmd, oFile, filename](const ostool::Context& live) {
                           Error applied = apply(live, cmd, "load YAML returns code %d");
                           if (applied) ManifestHints(applied, oFile, filename);
                           return applied;
                         }});
}

Error& ManifestHints(Error& err, const std::string& rendered, const std::string& from) {
  return err.Hint(fmt::format("file: {} (rendered from {})", rendered, from))
      .Hint(fmt::format("next: {}apply --dry-run=server -f {}", KubeCmd(), ShellQuote(rendered)));
}

std::string KubeApply(const std::string& file, Kubectl kubectl) {
  // KubeCmd() ends in a blank, and the recorded lines have always kept a second one.
  return (kubectl == Kubectl::Package ? KubeCmd() + " " : std::string("kubectl ")) + "apply -f " + ShellQuote(file);
}

std::string MysqlInPod(std::string_view kubectl, const std::string& ns, std::string_view args) {
  return fmt::format("{}exec -i db-mysql-0 -n{} -- sh -c {}", kubectl, ShellQuote(ns),
                     ShellQuote(fmt::format("IFS= read -r MYSQL_PWD && export MYSQL_PWD && exec mysql {}", args)));
}

Database DatabaseOf(const taskrunner::Config& cfg) {
  return {cfg.Get(keyname::kTaviraNamespace), cfg.Get(keyname::kDbPassword)};
}

Error LoadSQL(const ostool::Context& ctx, taskrunner::CommandRunner& run, const Database& db,
              const std::string& filename, ConfigMap& replace) {
  WithRelease(replace);
  auto [oFile, err] = PrepareFile(filename, replace);
  if (err) return err;

  const std::string& password = db.password;
  ostool::MaskSecret(password);
  auto [passwordFile, pwErr] = WriteSecretFile(keyname::kDbPassword, password);
  if (pwErr) return pwErr;
  const std::string& ns = db.ns;
  // The script comes after the password line; a script that cannot be opened
  // sends nothing at all, and the pod's read then fails the load.
  const ostool::Command cmd{
      fmt::sprintf("{ cat %s && cat; } <%s | %s", ShellQuote(passwordFile), ShellQuote(oFile),
                   MysqlInPod(KubeCmd(), ns, "-hmysqlhost -uroot")),
      fmt::sprintf("%s exec -i db-mysql-0 -n%s -- mysql -hmysqlhost -uroot -p%s <%s", KubeCmd(), ShellQuote(ns),
                   ShellQuote(password), ShellQuote(oFile))};
  NoteSql(oFile);
  return run.LoadSql(ctx, {oFile, filename, cmd.run, [cmd, oFile, filename, ns](const ostool::Context& live) {
                             Error applied = apply(live, cmd, "load SQL returns code %d");
                             if (applied) {
                               applied.Hint(fmt::format("file: {} (rendered from {})", oFile, filename))
                                   .Hint(fmt::format("next: {}logs db-mysql-0 -n{} --tail=50", KubeCmd(),
                                                     ShellQuote(ns)));
                             }
                             return applied;
                           }});
}

Error LoadChart(const ostool::Context& ctx, taskrunner::CommandRunner& run, const std::string& releaseName,
                const std::string& ns, const std::string& valuesFile, const std::string& chartFile,
                ConfigMap& replace) {
  // Rendered first: a values template that cannot be rendered must not cost the
  // running release its uninstall.
  auto [oFile, err] = PrepareFile(fmt::sprintf("%s/%s", pathtool::YamlPath(), valuesFile), replace);
  if (err) return err;

  const std::string release = ShellQuote(releaseName);
  const std::string nsQuoted = ShellQuote(ns);
  const std::string chartTmpFile = fmt::sprintf("%s/%s", pathtool::TmpPath(), chartFile);
  const std::string cmd = fmt::sprintf("/usr/local/bin/helm install %s -f %s --namespace %s %s", release,
                                       ShellQuote(oFile), nsQuoted, ShellQuote(chartTmpFile));
  NoteChart(releaseName, ns);
  taskrunner::ChartStep step{
      releaseName,
      ns,
      oFile,
      chartTmpFile,
      fmt::sprintf("/usr/local/bin/helm uninstall %s --namespace %s", release, nsQuoted),
      fmt::sprintf("cp %s/%s %s", ShellQuote(pathtool::ChartPath()), ShellQuote(chartFile), ShellQuote(chartTmpFile)),
      cmd,
      [=](const ostool::Context& live) {
        Error applied = apply(live, cmd, "load chart returns code %d");
        if (applied) {
          applied.Hint(fmt::format("values: {} (rendered from {}), chart: {}", oFile, valuesFile, chartTmpFile))
              .Hint(fmt::format("next: /usr/local/bin/helm status {} --namespace {}", release, nsQuoted));
        }
        return applied;
      }};
  return run.Chart(ctx, step);
}

}  // namespace orvex::common
