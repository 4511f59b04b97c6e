#include "deploy/appliers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/printf.h>

#include "core/taskrunner.h"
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

// The script that this run has started, empty before its first append.
std::string& startedScript() {
  static std::string s;
  return s;
}

struct KubeState {
  std::string cmd = kDefaultKubeCmd;
  bool initKubeCmd = false;
};

KubeState& kube() {
  static KubeState k;
  return k;
}

std::string lookup(const ConfigMap& replace, std::string_view key) {
  auto it = replace.find(key);
  return it == replace.end() ? std::string() : it->second;
}

// Runs an applier's command on the terminal; a non-zero code fails with `failure`.
Error apply(const std::string& cmd, const char* failure) {
  ostool::ExecResult r = ostool::BashConsole(ostool::Context::Background(), cmd);
  if (r.code != 0) return Errorf(failure, r.code);
  return r.err;
}

}  // namespace

const std::string& KubeCmd() { return kube().cmd; }

void SetupKubeCmd(const taskrunner::Config& cfg) {
  KubeState& k = kube();
  if (k.initKubeCmd) return;
  std::string kubeconfig = cfg.Get("KUBECONFIG");
  if (!kubeconfig.empty()) k.cmd = fmt::sprintf("kubectl --kubeconfig=%s ", ShellQuote(kubeconfig));
  k.initKubeCmd = true;
}

void ResetKubeCmd() { kube() = KubeState(); }

std::string DryRunScript() { return pathtool::TmpPath() + "/dry-run.sh"; }

Error RecordDryRun(std::string_view line) {
  const std::string script = DryRunScript();
  const bool first = startedScript() != script;
  // An earlier process with the same id may have left its script here: the run's
  // own is made anew, owner-only. Anything else in its place (a link, a
  // directory, a FIFO, a device) is refused by the open below, never followed.
  struct stat st {};
  if (first && ::lstat(script.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::unlink(script.c_str());
  auto [f, err] = filetool::OpenRegular(script, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | (first ? O_EXCL : 0),
                                        0600);
  if (!err && first) {
    if (::fchmod(f.fd(), 0600) != 0) {
      err = filetool::SysError("chmod", script, errno);
    } else {
      startedScript() = script;
    }
  }
  if (!err) {
    std::string text(line);
    text += '\n';
    // One write per line, so that each line lands whole at the end of the script.
    err = filetool::WriteAll(f.fd(), text, script);
  }
  if (!err) {
    if (Error closeErr = f.Close()) err = Errorf("%s: %s", script, closeErr);
  }
  if (err) output::Errorf("the dry-run script misses a command: %s\n", err);
  return err;
}

void ResetDryRunScript() { startedScript().clear(); }

void LinkPackageTools(const ostool::Context& ctx, const std::array<const char*, 3>& tools) {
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
      ostool::BashConsole(ctx, fmt::sprintf("ln -sf %s/%s /usr/local/bin/%s", bin, tool, tool));
    }
  }
}

Error LoadYAML(const std::string& filename, ConfigMap& replace) {
  WithRelease(replace);
  WithImage(replace);
  auto [oFile, err] = PrepareFile(filename, replace);
  if (err) return err;

  const std::string cmd = fmt::sprintf("%s apply -f %s", KubeCmd(), ShellQuote(oFile));
  if (taskrunner::FlagDryRun) {
    output::Warnf("Dry-run enabled...Yaml stored in %s\n", oFile);
    return RecordDryRun(cmd);
  }
  return apply(cmd, "load YAML returns code %d");
}

Error LoadSQL(const std::string& filename, ConfigMap& replace) {
  WithRelease(replace);
  auto [oFile, err] = PrepareFile(filename, replace);
  if (err) return err;

  const std::string password = lookup(replace, "DB_PASSWORD");
  ostool::MaskSecret(password);
  const std::string cmd = fmt::sprintf("%s exec -i db-mysql-0 -n%s -- mysql -hmysqlhost -uroot -p%s <%s", KubeCmd(),
                                       ShellQuote(lookup(replace, "TAVIRA_NAMESPACE")), ShellQuote(password),
                                       ShellQuote(oFile));
  if (taskrunner::FlagDryRun) {
    output::Warnf("Dry-run enabled...SQL stored in %s\n", oFile);
    // The script holds the password; it is readable by its owner only.
    return RecordDryRun(cmd);
  }
  return apply(cmd, "load SQL returns code %d");
}

Error LoadChart(const std::string& releaseName, const std::string& ns, const std::string& valuesFile,
                const std::string& chartFile, ConfigMap& replace) {
  // Rendered first: a values template that cannot be rendered must not cost the
  // running release its uninstall.
  auto [oFile, err] = PrepareFile(fmt::sprintf("%s/%s", pathtool::YamlPath(), valuesFile), replace);
  if (err) return err;

  const ostool::Context bg = ostool::Context::Background();
  const std::string release = ShellQuote(releaseName);
  const std::string nsQuoted = ShellQuote(ns);
  if (!taskrunner::FlagDryRun) {
    // A release that is not there yet costs one Helm error on the terminal.
    ostool::BashConsole(bg, fmt::sprintf("/usr/local/bin/helm uninstall %s --namespace %s", release, nsQuoted));
  }

  const std::string chartTmpFile = fmt::sprintf("%s/%s", pathtool::TmpPath(), chartFile);
  // A missing archive shows up as a failing install.
  ostool::BashEasy(bg, fmt::sprintf("cp %s/%s %s", ShellQuote(pathtool::ChartPath()), ShellQuote(chartFile),
                                    ShellQuote(chartTmpFile)));

  const std::string cmd = fmt::sprintf("/usr/local/bin/helm install %s -f %s --namespace %s %s", release,
                                       ShellQuote(oFile), nsQuoted, ShellQuote(chartTmpFile));
  if (taskrunner::FlagDryRun) {
    output::Warnf("Dry-run enabled...config file stored in %s, chart file stored in %s\n", oFile, chartTmpFile);
    return RecordDryRun(cmd);
  }
  return apply(cmd, "load chart returns code %d");
}

}  // namespace orvex::common
