#include "deploy/appliers.h"

#include <fcntl.h>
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

void RecordDryRun(std::string_view line) {
  const std::string script = DryRunScript();
  int fd = ::open(script.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string text(line);
  text += '\n';
  // One write per line, so that each line lands whole at the end of the script.
  (void)filetool::WriteAll(fd, text);
  ::close(fd);
}

Error LoadYAML(const std::string& filename, ConfigMap& replace) {
  WithRelease(replace);
  WithImage(replace);
  auto [oFile, err] = PrepareFile(filename, replace);
  if (err) return err;

  const std::string cmd = fmt::sprintf("%s apply -f %s", KubeCmd(), ShellQuote(oFile));
  if (taskrunner::FlagDryRun) {
    output::Warnf("Dry-run enabled...Yaml stored in %s\n", oFile);
    RecordDryRun(cmd);
    return {};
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
    RecordDryRun(cmd);
    return {};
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
    RecordDryRun(cmd);
    return {};
  }
  return apply(cmd, "load chart returns code %d");
}

}  // namespace orvex::common
