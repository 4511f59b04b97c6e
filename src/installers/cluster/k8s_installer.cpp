/*
 * Turns the configuration into an Ansible inventory and runs the package's install script on it.
 * RunTask reads the host lists and settings, checks them, overwrites the inventory, creates the
 * signal file and starts two background workers: one runs the script, the other watches the signal
 * file. Both report to one queue, and the first report decides the result. ConfigProblems applies
 * the same checks without writing or starting anything. The checks must precede the writing,
 * because most values go into the inventory unquoted.
 */
#include "installers/cluster/k8s_installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/config_keys.h"
#include "host/defer.h"
#include "host/filetool.h"
#include "host/log.h"
#include "host/output.h"
#include "host/pathtool.h"
#include "host/quoting.h"
#include "host/serve.h"
#include "host/shell.h"
#include "host/spawn.h"
#include "host/signals.h"
#include "host/timer.h"
#include "installers/patterns.h"

namespace orvex::installer {
namespace {

// The package's cluster files, inside its business-data directory.
constexpr const char* kK8sScriptDir = "ansible";
constexpr const char* kK8sScript = "k8s-install.sh";
// Sent by watchSignalFile and recognised by its text in runScriptWatched, so both must use this
// constant.
constexpr const char* kSignalFileGone = "signal file is not exist";

// Inside the inventory's double quotes a backslash and a double quote are escaped,
// so that Ansible reads the value back exactly.
void writeQuoted(filetool::BufferedWriter& w, std::string_view s) {
  // The first byte not yet written. At a special character the text before it and a backslash go
  // out, and start stays on the character so that the next piece carries it: a"b becomes a\"b.
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' || s[i] == '"') {
      w.Write(s.substr(start, i - start));
      w.Write("\\");
      start = i;
    }
  }
  w.Write(s.substr(start));
}

void writeHost(filetool::BufferedWriter& w, const BusinessNode& n) {
  w.Write(n.Host);
  w.Write(" ansible_ssh_user=");
  w.Write(n.Username);
  w.Write(" ansible_ssh_pass=\"");
  writeQuoted(w, n.Password);
  w.Write("\" ansible_become_pass=\"");
  writeQuoted(w, n.Password);
  w.Write("\"\n");
}

// The header brings its own line breaks and the key its equals sign. The value is written without
// quotes or escapes, so it must have passed CheckInventoryValue.
void writeValue(filetool::BufferedWriter& w, std::string_view header, std::string_view key, std::string_view value) {
  w.Write(header);
  w.Write(key);
  w.Write(value);
  w.Write("\n");
}

// The one report that decides the task: the first sent is kept, later ones are
// dropped, and sending never blocks.
class reportQueue {
 public:
  void Send(Error err) {
    {
      std::lock_guard lock(mu_);
      // A report without an error counts too: the optional tells "nothing reported yet" from
      // "ended well".
      if (first_) return;
      first_ = std::move(err);
    }
    cv_.notify_all();
  }

  // Waits without a time limit until something has been sent. The report is copied, not removed,
  // so another call would return the same one at once.
  Error Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return first_.has_value(); });
    return *first_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Error> first_;
};

// Path and pointers are taken by value because this runs in the background and may outlast the
// function that started it. While the file is missing each look sends again, which the queue drops
// after the first report.
void watchSignalFile(std::string path, std::chrono::milliseconds period, std::shared_ptr<reportQueue> sigs,
                     std::shared_ptr<timer::StopSignal> stopCh) {
  timer::RealTimer t = timer::NewRealTimer(period);
  t.Until(
      [&] {
        auto [exists, err] = filetool::PathExists(path);
        if (err) log::ErrorRecord{err};
        if (!exists) sigs->Send(Error(kSignalFileGone));
      },
      *stopCh);
}

// The script's shell while it runs: 0 before it starts and once it has ended.
struct scriptProcess {
  // Guards pid, which the script's worker writes and runScriptWatched reads from another thread.
  std::mutex mu;
  pid_t pid = 0;
};

void runScript(ostool::Context ctx, std::string cmd, std::shared_ptr<reportQueue> sigs,
               std::shared_ptr<scriptProcess> script) {
  ostool::ObserveStarts([script](pid_t pid) {
    std::lock_guard lock(script->mu);
    script->pid = pid;
  });
  ostool::ExecResult r = ostool::BashConsole(ctx, cmd);
  {
    // Cleared before the report is sent: Send wakes runScriptWatched, which would otherwise find
    // the pid of a shell that has already ended and spare it.
    std::lock_guard lock(script->mu);
    script->pid = 0;
  }
  ostool::ObserveStarts({});
  if (r.err) log::ErrorRecord{r.err};
  log::Infof("ansible-installer returns code %d \n", r.code);
  sigs->Send(r.err);
}

// An error on its way out of the task, logged first.
Error logged(Error err) {
  if (err) log::ErrorRecord{err};
  return err;
}

// The cluster's hosts and settings from the configuration. The host lists hold
// passwords: they never reach the log.
Error readInventory(const taskrunner::Config& cfg, Inventory& inv) {
  Error err;
  const std::string busMasterCfg = taskrunner::TaskKeyValue(cfg, k8sKeys(), keyname::kBusinessMasters);
  std::tie(inv.masters, err) = ParseHostList(busMasterCfg);
  if (err) {
    log::ErrorRecord{err, " busMasterCfg:"};
    return std::move(err.Hint("in BUSINESS_MASTERS: its host list cannot be read"));
  }
  if (inv.masters.empty()) {
    // A text that parses to no hosts is an empty array or null, so logging it as it stands shows
    // no password.
    log::ErrorRecord{"Master list is empty ", " busMasterCfg:", busMasterCfg};
    return Error("Master list is empty ");
  }

  ReadInventorySettings(cfg, inv);
  // The version is shown; a value that would reshape the inventory is not.
  if (Error bad = CheckInventoryValue(keyname::kK8sVersion, inv.version)) return logged(bad);
  output::Infoln("k8sVersion:", inv.version);

  // Unlike the masters, this list and the keepalived one may be empty; their inventory sections
  // then hold just the header.
  std::tie(inv.nodes, err) = ParseHostList(taskrunner::TaskKeyValue(cfg, k8sKeys(), keyname::kBusinessNodes));
  if (err) {
    log::ErrorRecord{err, " busNodeCfg:"};
    return std::move(err.Hint("in BUSINESS_NODES: its host list cannot be read"));
  }

  std::tie(inv.keepalivedHosts, err) =
      ParseHostList(taskrunner::TaskKeyValue(cfg, k8sKeys(), keyname::kKeepalivedhost));
  if (err) {
    log::ErrorRecord{err, " keepalivedHost:"};
    return std::move(err.Hint("in KEEPALIVEDHOST: its host list cannot be read"));
  }
  return {};
}

}  // namespace

// The table that the run and ConfigProblems both resolve keys through, so they see the same
// values. It is built on the first call and lives until the program ends, which keeps the returned
// reference valid.
const std::vector<taskrunner::TaskKey>& k8sKeys() {
  using taskrunner::KeyRule;
  static const std::vector<taskrunner::TaskKey> keys = {
      {keyname::kK8sVip, KeyRule::Required, "192.168.1.20", "k8s would write k8s_vip={value} into the inventory"},
      {keyname::kBusinessMasters, KeyRule::HostList, "[]"},
      {keyname::kBusinessNodes, KeyRule::HostList, "[]"},
      {keyname::kKeepalivedhost, KeyRule::HostList, "[]"},
      {keyname::kK8sVersion, KeyRule::Plain, "1.19.4"},
      {keyname::kOutputPath, KeyRule::Plain, "/etc/ansible/"},
      {keyname::kPodcidr, KeyRule::Plain, "10.20.0.0/16"},
      {keyname::kSvccidr, KeyRule::Plain, "10.24.0.0/16"},
      {keyname::kDockerImagePath, KeyRule::Plain, "/var/lib/docker"},
      {keyname::kNtpdif, KeyRule::Switch, "0"},
      {keyname::kKeepalivedif, KeyRule::Switch, "0"},
      {keyname::kKpneti, KeyRule::Plain, "eth0"},
      {keyname::kHostCheckEnabled, KeyRule::HostCheck},
  };
  return keys;
}

// Fills the plain settings and leaves the three host lists to the caller. Nothing is checked here.
void ReadInventorySettings(const taskrunner::Config& cfg, Inventory& inv) {
  auto value = [&cfg](std::string_view key) { return taskrunner::TaskKeyValue(cfg, k8sKeys(), key); };
  inv.version = value(keyname::kK8sVersion);
  inv.outputPath = value(keyname::kOutputPath);
  inv.podCIDR = value(keyname::kPodcidr);
  inv.svcCIDR = value(keyname::kSvccidr);
  inv.vip = value(keyname::kK8sVip);
  inv.dockerImagePath = value(keyname::kDockerImagePath);
  inv.ntpdIf = value(keyname::kNtpdif);
  inv.keepalivedIf = value(keyname::kKeepalivedif);
  inv.neti = value(keyname::kKpneti);
}

// Stops at the first fault, host lists before settings. It guards the inventory's structure, not
// the meaning of a value: an empty setting passes, while an IPv6 range is refused for its colons.
Error checkInventory(const Inventory& inv) {
  if (Error err = CheckInventoryHosts(inv.masters, keyname::kBusinessMasters)) return err;
  if (Error err = CheckInventoryHosts(inv.nodes, keyname::kBusinessNodes)) return err;
  if (Error err = CheckInventoryHosts(inv.keepalivedHosts, keyname::kKeepalivedhost)) return err;
  const std::pair<const char*, const std::string*> settings[] = {
      {keyname::kK8sVersion, &inv.version},   {keyname::kOutputPath, &inv.outputPath},
      {keyname::kPodcidr, &inv.podCIDR},      {keyname::kSvccidr, &inv.svcCIDR},
      {keyname::kK8sVip, &inv.vip},           {keyname::kKeepalivedif, &inv.keepalivedIf},
      {keyname::kKpneti, &inv.neti},          {keyname::kNtpdif, &inv.ntpdIf},
      {keyname::kDockerImagePath, &inv.dockerImagePath}};
  for (const auto& [key, value] : settings) {
    if (Error err = CheckInventoryValue(key, *value)) return err;
  }
  return {};
}

Error checkInventoryFormats(const Inventory& inv) {
  if (!reIP().Match(inv.vip)) return Error("K8S_VIP is not an IPv4 address");
  if (!IsIPv4Range(inv.podCIDR)) return Error("PODCIDR is not an IPv4 range (address/prefix)");
  if (!IsIPv4Range(inv.svcCIDR)) return Error("SVCCIDR is not an IPv4 range (address/prefix)");
  return {};
}

Error writeInventory(const std::string& path, const Inventory& inv) {
  // Truncated only once it is known to be a regular file: a FIFO, directory or
  // device in its place is refused and left as it is.
  auto [f, err] = filetool::OpenRegular(path, O_WRONLY);
  if (err) return err;
  // It holds SSH passwords.
  if (::fchmod(f.fd(), 0600) != 0) return filetool::SysError("chmod", path, errno);
  // Without this, an inventory shorter than the previous one would keep the old tail. From here on
  // a failure leaves the file empty or incomplete; the former content is not restored.
  if (::ftruncate(f.fd(), 0) != 0) return filetool::SysError("truncate", path, errno);

  filetool::BufferedWriter w(f.fd(), path);
  w.Write("[master]\n");
  for (const BusinessNode& n : inv.masters) writeHost(w, n);
  w.Write("\n[node]\n");
  for (const BusinessNode& n : inv.nodes) writeHost(w, n);
  writeValue(w, "\n[version]\n", "k8s_version=", inv.version);
  writeValue(w, "\n[output_path]\n", "output_path=", inv.outputPath);
  writeValue(w, "\n[podIp_network]\n", "podCIDR=", inv.podCIDR);
  writeValue(w, "\n[svcIp_network]\n", "svcCIDR=", inv.svcCIDR);
  writeValue(w, "\n[vip]\n", "k8s_vip=", inv.vip);
  writeValue(w, "\n[keepalived]\n", "keepalivedIf=", inv.keepalivedIf);
  w.Write("\n[keepalivedHost]\n");
  for (const BusinessNode& n : inv.keepalivedHosts) writeHost(w, n);
  writeValue(w, "\n[network_interface]\n", "neti=", inv.neti);
  writeValue(w, "\n[ntpd]\n", "ntpdIf=", inv.ntpdIf);
  writeValue(w, "\n[docker]\n", "docker_image_path=", inv.dockerImagePath);
  // The buffered rest still needs the descriptor, so this comes before Close; an error from either
  // fails the task.
  if ((err = w.Flush())) return err;
  return f.Close();
}

std::vector<taskrunner::PackageFile> K8sInstaller::Files(const taskrunner::Config&) const {
  // The same relative paths that RunTask joins to the business-data directory, for the inventory
  // it writes and the script it starts.
  return {{taskrunner::FileKind::Inventory, kK8sInventory},
          {taskrunner::FileKind::Script, Sprintf("%s/%s", kK8sScriptDir, kK8sScript)}};
}

taskrunner::PreCheckResult K8sInstaller::PreCheck(const ostool::Context&, taskrunner::Config& cfg) {
  const std::string masters = cfg.Get(keyname::kBusinessMasters);
  // Compares the raw text without parsing it: "[ ]" is not skipped here and fails later in
  // readInventory as an empty master list.
  if (masters.empty() || masters == "[]") {
    return {true, Errorf("%s is not configed, %s skip ... ", keyname::kBusinessMasters, "k8s")};
  }
  return {};
}

// Reports at most three problems: an empty master list, the first fault from checkInventory and
// the first from checkInventoryFormats.
std::vector<std::string> K8sInstaller::ConfigProblems(const taskrunner::Config& cfg) const {
  Inventory inv;
  ReadInventorySettings(cfg, inv);
  for (auto [key, list] : {std::pair{keyname::kBusinessMasters, &inv.masters},
                           std::pair{keyname::kBusinessNodes, &inv.nodes},
                           std::pair{keyname::kKeepalivedhost, &inv.keepalivedHosts}}) {
    auto [hosts, err] = ParseHostList(taskrunner::TaskKeyValue(cfg, k8sKeys(), key));
    if (err) return {};  // the key's own finding
    *list = std::move(hosts);
  }
  std::vector<std::string> problems;
  if (inv.masters.empty()) problems.push_back("BUSINESS_MASTERS: Master list is empty ");
  if (Error err = checkInventory(inv)) problems.push_back(err.message());
  // The task's own words, which name the key and never the value.
  if (!inv.vip.empty()) {
    if (Error err = checkInventoryFormats(inv)) problems.push_back(err.message());
  }
  return problems;
}

Error K8sInstaller::RunTask(taskrunner::Run& run) {
  Inventory inv;
  if (Error err = readInventory(run.cfg, inv)) return err;
  const std::string busPath = pathtool::BusPath();
  // Both checks run before writeInventory, so a refused configuration leaves the existing
  // inventory untouched.
  if (Error err = checkInventory(inv)) return logged(err);
  if (Error err = checkInventoryFormats(inv)) return logged(err);
  if (Error err = writeInventory(busPath + "/" + kK8sInventory, inv)) return logged(err);
  // Must exist before the watcher starts, or its first look would report the file gone and end the
  // task while the script is still at work.
  if (Error err = filetool::CreateFile(signalPath_).second) return logged(err);
  return logged(runScriptWatched(run.ctx, busPath));
}

// The script runs until it ends or the signal file goes, whichever comes first.
Error K8sInstaller::runScriptWatched(const ostool::Context& ctx, const std::string& busPath) const {
  // Queue, stop signal and script state are shared, because the script's worker may go on using
  // them after this function has returned.
  auto sigs = std::make_shared<reportQueue>();
  auto stopCh = std::make_shared<timer::StopSignal>();
  // Ends the watcher on return, also when it was the script that reported first.
  ostool::Defer stopOnReturn([&] { stopCh->Raise(); });

  auto script = std::make_shared<scriptProcess>();
  ostool::StartInBackground(&watchSignalFile, signalPath_, period_, sigs, stopCh);
  ostool::StartInBackground(&runScript, ctx, Sprintf("cd %s/%s/;./%s", ostool::ShellQuote(busPath), kK8sScriptDir, kK8sScript),
                 sigs, script);
  Error err = sigs->Take();
  // The hints are for a failure of the script. A vanished signal file is returned as the plain
  // error, without them.
  if (err && err.message() != kSignalFileGone) {
    err.Hint(Sprintf("script: %s/%s/%s (its output is above)", busPath, kK8sScriptDir, kK8sScript))
        .Hint(Sprintf("inventory it read: %s/%s", busPath, kK8sInventory));
  }
  // A script still running has let the installer go by removing the signal file:
  // it is the package's to finish, and the end of the run leaves it alone.
  std::lock_guard lock(script->mu);
  if (script->pid != 0) ostool::Spare(script->pid);
  return err;
}

}  // namespace orvex::installer
