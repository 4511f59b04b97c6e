#include "deploy/appliers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "core/config_keys.h"
#include "core/run_record.h"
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

// Runs an applier's command on the terminal; a non-zero code fails with `failure`.
// `cmd`: a command line, or an ostool::Command that echoes another.
template <typename Cmd>
Error apply(const ostool::Context& ctx, const Cmd& cmd, const char* failure) {
  ostool::ExecResult r =
      ostool::Bash(ctx, cmd, ostool::InStream::Stdin(), ostool::OutStream::Stdout(), ostool::OutStream::Stderr());
  // `failure` is a printf format with one %d: code 1 and "load YAML returns code %d" give "load
  // YAML returns code 1". A non-zero code wins over r.err, which is returned only when the code is
  // 0.
  if (r.code != 0) return Errorf(failure, r.code);
  return r.err;
}

}  // namespace

std::string KubeCmdFor(const taskrunner::Config& cfg) {
  const std::string kubeconfig = cfg.Get(keyname::kKubeconfig);
  if (kubeconfig.empty()) return "/usr/local/bin/kubectl ";
  return fmt::sprintf("kubectl --kubeconfig=%s ", ShellQuote(kubeconfig));
}

void LinkPackageTools(const taskrunner::Run& run, const std::array<const char*, 3>& tools) {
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
      const std::string ln = fmt::sprintf("ln -sf %s/%s %s", bin, tool, link);
      run.commands.ChangeHost(run.ctx, {ln, taskrunner::Echo::Console, "link " + link, link});
    }
  }
}

Error LoadYAML(const taskrunner::Run& run, const std::string& filename, ConfigMap& replace) {
  WithRelease(replace);
  WithImage(run.images, replace);
  auto [oFile, err] = PrepareFile(filename, replace);
  if (err) return err;

  const std::string cmd = KubeApply(run, oFile);
  NoteManifest(run.recorder, oFile);
  auto live = [&run, cmd, oFile, filename](const ostool::Context& ctx) {
    Error applied = apply(ctx, cmd, "load YAML returns code %d");
    if (applied) ManifestHints(applied, run, oFile, filename);
    return applied;
  };
  return run.commands.Apply(run.ctx, {{oFile}, {filename}, {cmd}, live});
}

Error& ManifestHints(Error& err, const taskrunner::Run& run, const std::string& rendered, const std::string& from) {
  return err.Hint(fmt::format("file: {} (rendered from {})", rendered, from))
      .Hint(fmt::format("next: {}apply --dry-run=server -f {}", run.kubectl, ShellQuote(rendered)));
}

std::string KubeApply(const taskrunner::Run& run, const std::string& file, Kubectl kubectl) {
  // The run's kubectl ends in a blank, and the recorded lines have always kept a second one.
  return (kubectl == Kubectl::Package ? run.kubectl + " " : std::string("kubectl ")) + "apply -f " + ShellQuote(file);
}

// The inner script is quoted as a whole for this host's shell, while `args` is parsed by the pod's
// sh and must already be quoted for it. IFS= and -r keep blanks and backslashes of the password,
// and the && chain keeps mysql from starting when no line arrives.
std::string MysqlInPod(std::string_view kubectl, const std::string& ns, std::string_view args) {
  return fmt::format("{}exec -i db-mysql-0 -n{} -- sh -c {}", kubectl, ShellQuote(ns),
                     ShellQuote(fmt::format("IFS= read -r MYSQL_PWD && export MYSQL_PWD && exec mysql {}", args)));
}

Database DatabaseOf(const taskrunner::Config& cfg) {
  return {cfg.Get(keyname::kTaviraNamespace), cfg.Get(keyname::kDbPassword)};
}

Error LoadSQL(const taskrunner::Run& run, const Database& db, const std::string& filename, ConfigMap& replace) {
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
                   MysqlInPod(run.kubectl, ns, "-hmysqlhost -uroot")),
      fmt::sprintf("%s exec -i db-mysql-0 -n%s -- mysql -hmysqlhost -uroot -p%s <%s", run.kubectl, ShellQuote(ns),
                   ShellQuote(password), ShellQuote(oFile))};
  NoteSql(run.recorder, oFile);
  const std::string logs = fmt::format("next: {}logs db-mysql-0 -n{} --tail=50", run.kubectl, ShellQuote(ns));
  auto live = [cmd, oFile, filename, logs](const ostool::Context& ctx) {
    Error applied = apply(ctx, cmd, "load SQL returns code %d");
    if (applied) applied.Hint(fmt::format("file: {} (rendered from {})", oFile, filename)).Hint(logs);
    return applied;
  };
  return run.commands.LoadSql(run.ctx, {oFile, filename, cmd.run, live});
}

Error LoadChart(const taskrunner::Run& run, const std::string& releaseName, const std::string& ns,
                const std::string& valuesFile, const std::string& chartFile, ConfigMap& replace) {
  // Rendered first: a values template that cannot be rendered must not cost the
  // running release its uninstall.
  auto [oFile, err] = PrepareFile(fmt::sprintf("%s/%s", pathtool::YamlPath(), valuesFile), replace);
  if (err) return err;

  const std::string release = ShellQuote(releaseName);
  const std::string nsQuoted = ShellQuote(ns);
  const std::string chartTmpFile = fmt::sprintf("%s/%s", pathtool::TmpPath(), chartFile);
  const std::string cmd = fmt::sprintf("/usr/local/bin/helm install %s -f %s --namespace %s %s", release,
                                       ShellQuote(oFile), nsQuoted, ShellQuote(chartTmpFile));
  NoteChart(run.recorder, releaseName, ns);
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
  return run.commands.Chart(run.ctx, step);
}

}  // namespace orvex::common
