/*
 * Runs one ansible-playbook process over the listed hosts, which leaves one JSON file per host,
 * and turns those files into findings and a table. CheckHosts works in stages: read and validate
 * the settings, pick the targets, fill a scratch directory, run, read each host's file through
 * readResult, then pass the results to Judge and HostTable. A problem found before the run returns
 * early with a single finding for the whole check and no table. After the run, trouble is recorded
 * per host instead, so one bad host does not hide the others.
 */
#include "preflight/hosts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "core/config_keys.h"
#include "host/defer.h"
#include "host/error.h"
#include "host/filetool.h"
#include "host/pathtool.h"
#include "host/quoting.h"
#include "host/secrets.h"
#include "host/shell.h"
#include "installers/business_node.h"
#include "installers/cluster/k8s_installer.h"
#include "preflight/host_probe.h"
#include "preflight/host_table.h"
#include "preflight/host_text.h"

namespace orvex::preflight {
namespace {

// Upper bound on the hosts Ansible works on at the same time, however long the lists are.
constexpr int kMaxForks = 50;

// Walks PATH entry by entry. An empty entry means the current directory, so "/usr/bin:" tries
// /usr/bin and then ".".
bool executableOnPath(const char* name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest = path;
  while (true) {
    const size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    struct stat st {};
    // Directories usually carry the execute bit too, so the regular-file test keeps one of the
    // same name from counting as the program.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

// The mode applies only when the file is created; an existing file is emptied but keeps its mode.
// A symbolic link as the last path component makes the open fail.
Error writeOwnerOnly(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return filetool::SysError("open", path, errno);
  filetool::File f(fd);
  if (Error err = filetool::WriteAll(f.fd(), text, path)) return err;
  // The result of closing is passed on, so an error that shows up only then still reaches the
  // caller.
  return f.Close();
}

// Wall-clock time, not a steady clock, because Judge gets it beside file times and host clocks
// that also count from the epoch.
double realNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Ansible's words for a host it could not use, on one line and without the
// notices of ssh around them.
std::string sshReason(const std::string& msg) {
  std::string out;
  size_t start = 0;
  while (start <= msg.size()) {
    size_t end = msg.find('\n', start);
    if (end == std::string::npos) end = msg.size();
    std::string line = Trim(std::string_view(msg).substr(start, end - start));
    // Tried in this order on the same line, so a line that starts with the ssh prefix followed by
    // the password prefix loses both.
    for (const char* prefix : {"Failed to connect to the host via ssh: ", "Invalid/incorrect password: "}) {
      if (line.rfind(prefix, 0) == 0) line = line.substr(std::string_view(prefix).size());
    }
    if (!line.empty() && line.rfind("Warning: Permanently added", 0) != 0) {
      out += (out.empty() ? "" : " ") + line;
    }
    start = end + 1;
  }
  // 237 bytes and three dots make exactly the 240 allowed.
  if (out.size() > 240) out = out.substr(0, 237) + "...";
  return ostool::Masked(out);
}

bool contains(const std::string& s, std::string_view what) { return s.find(what) != std::string::npos; }

// Classifies one host from the file in `dir` that bears its name. The order of the tests matters:
// a missing return code counts as a failure, so unreachable and timed-out answers must be picked
// out before it is looked at.
HostResult readResult(const std::string& dir, const installer::BusinessNode& n, bool master) {
  HostResult r;
  r.host = n.Host;
  r.master = master;
  // The same rule as the become line of check.yml, where an empty user counts as root.
  const bool become = n.Username != "root" && !n.Username.empty();
  // The host name becomes a file name below, so it must not lead out of `dir` or name a directory.
  // The reason set here also keeps CheckHosts from putting the run's own error in its place.
  if (n.Host.find('/') != std::string::npos || n.Host == "." || n.Host == "..") {
    r.reason = "a host name with a / cannot be checked";
    return r;
  }
  const std::string path = dir + "/" + n.Host;
  struct stat st {};
  // With no file the reason stays empty, which lets CheckHosts fill in why the whole run gave
  // nothing.
  if (::stat(path.c_str(), &st) != 0) return r;
  // The file's modification time stands for the moment the answer came in; 5 s and 250000000 ns
  // give 5.25.
  r.arrived = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  auto [text, err] = filetool::ReadFile(path);
  // With exceptions off, malformed text gives a discarded value, which is no object, so the test
  // below covers it as well.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (err || !doc.is_object()) {
    r.reason = "Ansible's answer cannot be read";
    return r;
  }
  auto str = [&](const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (doc.value("unreachable", false)) {
    const std::string msg = str("msg");
    if (contains(msg, "Invalid/incorrect password") || contains(msg, "Permission denied")) {
      r.outcome = HostResult::kRefused;
    } else {
      r.outcome = HostResult::kUnreachable;
    }
    r.reason = contains(msg, "Host key verification failed")
                   ? "its host key is not the one known_hosts holds for it (Host key verification failed)"
                   : sshReason(msg);
    return r;
  }
  // A task that ran out of time comes back with neither `failed` (the tree callback
  // drops it) nor a return code: only a finished probe has one.
  if (doc.contains("timedout") || contains(str("msg"), "failed to execute in the expected time frame")) {
    r.outcome = HostResult::kTimedOut;
    return r;
  }
  const auto rc = doc.find("rc");
  // Success needs a numeric return code of 0 and no `failed` flag; anything else is a failure.
  const bool failed = doc.value("failed", false) || rc == doc.end() || !rc->is_number() || rc->get<int>() != 0;
  if (failed) {
    r.outcome = HostResult::kFailed;
    std::string why = str("msg");
    // Ansible's stock message says nothing about the cause, so the script's error output is
    // preferred, then its standard output.
    if (why.empty() || why == "non-zero return code") why = str("stderr");
    if (why.empty()) why = str("stdout");
    if (why.empty()) why = "Ansible's answer holds no return code";
    r.reason = sshReason(why);
    if (become) r.reason = "become: " + r.reason;
    return r;
  }
  r.outcome = HostResult::kAnswered;
  r.facts = ParseFacts(str("stdout"));
  return r;
}

// Numbers the checks of this process, so that two calls, even at the same time, get different
// directories. The first one uses hosts-1.
std::atomic<int> runs{0};

}  // namespace

HostReport CheckHosts(const ostool::Context& ctx, const taskrunner::Config& cfg) {
  HostReport rep;
  // The empty host marks a finding about the check as a whole.
  auto whole = [&](std::string message) { rep.findings.push_back({"fail", "", "hosts", std::move(message)}); };

  installer::Inventory inv;
  installer::ReadInventorySettings(cfg, inv);
  for (auto [key, list] : {std::pair{keyname::kBusinessMasters, &inv.masters},
                           std::pair{keyname::kBusinessNodes, &inv.nodes},
                           std::pair{keyname::kKeepalivedhost, &inv.keepalivedHosts}}) {
    auto [hosts, err] = installer::ParseHostList(cfg.Get(key, {"[]"}));
    if (err) {
      whole(Sprintf("hosts not checked: %s: %s", key, err.message()));
      return rep;
    }
    // Done before anything is written or run, so later messages passed through Masked can hide
    // these passwords.
    for (const installer::BusinessNode& n : hosts) ostool::MaskSecret(n.Password);
    *list = std::move(hosts);
  }
  if (Error err = installer::checkInventory(inv)) {
    whole("hosts not checked: " + err.message());
    return rep;
  }
  auto [limits, limitErr] = ReadHostLimits(cfg);
  if (limitErr) {
    whole("hosts not checked: " + limitErr.message());
    return rep;
  }

  // Every master and node once; a host in both lists is checked as a master.
  std::vector<std::pair<const installer::BusinessNode*, bool>> targets;
  std::set<std::string> seen;
  // Masters go first because the first insertion of a name wins: masters [a] and nodes [a, b] give
  // a as master and b as node. The targets point into the vectors of `inv`, which must not change
  // from here on.
  for (const installer::BusinessNode& n : inv.masters) {
    if (seen.insert(n.Host).second) targets.emplace_back(&n, true);
  }
  for (const installer::BusinessNode& n : inv.nodes) {
    if (seen.insert(n.Host).second) targets.emplace_back(&n, false);
  }
  if (targets.empty()) {
    whole("no host to check: BUSINESS_MASTERS and BUSINESS_NODES list none");
    return rep;
  }
  if (!executableOnPath("ansible-playbook")) {
    whole("ansible-playbook is not on PATH: the hosts cannot be checked (install Ansible)");
    return rep;
  }
  // Only the entries picked as targets count; with key logins alone, sshpass is not required.
  const bool passwords = std::any_of(targets.begin(), targets.end(), [](const auto& t) { return !t.first->Password.empty(); });
  if (passwords && !executableOnPath("sshpass")) {
    whole("sshpass is not on PATH: Ansible needs it to log in with the host lists' passwords");
    return rep;
  }

  // The inventory holds the passwords: owner-only, in the owner-only scratch directory.
  const std::string dir = pathtool::TmpPath() + Sprintf("/hosts-%d", runs.fetch_add(1) + 1);
  // The first error is kept in `err` and skips the remaining writes, and the single test after
  // them reports it.
  Error err = filetool::MkdirAll(dir, 0700);
  // The passwords are not kept once Ansible has read them, and nothing of a check
  // is left behind: no record prunes this directory.
  ostool::Defer dropCheck([&dir] {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  });
  // Creates the file empty with mode 0600 before writeInventory is given the passwords to put in
  // it.
  if (!err) err = writeOwnerOnly(dir + "/inventory", "");
  if (!err) err = installer::writeInventory(dir + "/inventory", inv);
  if (!err) err = writeOwnerOnly(dir + "/probe.sh", ProbeScript(limits.dataPath));
  // The login's user decides whether the probe needs become: root never asks for sudo.
  if (!err) {
    // The raw module needs no Python on the host, and fact gathering is off because it would. The
    // timeout here limits the probe task itself.
    err = writeOwnerOnly(dir + "/check.yml",
                         Sprintf("- hosts: master:node\n"
                                 "  gather_facts: false\n"
                                 "  become: \"{{ (ansible_ssh_user | default('root')) not in ['root', ''] }}\"\n"
                                 "  tasks:\n"
                                 "    - name: host preflight\n"
                                 "      raw: \"{{ lookup('file', 'probe.sh') }}\"\n"
                                 "      timeout: %d\n",
                                 limits.timeoutSeconds));
  }
  if (err) {
    whole("hosts not checked: " + err.message());
    return rep;
  }

  // Three targets give 3 forks, 120 give 50. There is at least one target here, so the value is
  // never 0.
  const int forks = std::min<int>(static_cast<int>(targets.size()), kMaxForks);
  // Ansible's own settings, so that no configuration of this host turns on a
  // verbose dump of the inventory's variables; host keys are learnt on first
  // contact and a changed one is refused. The host lists stay out of its
  // environment: the inventory is where Ansible reads the passwords.
  const std::string cmd = Sprintf(
      "cd %s && env -u BUSINESS_MASTERS -u BUSINESS_NODES -u KEEPALIVEDHOST ANSIBLE_VERBOSITY=0 ANSIBLE_DEBUG=0 ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 "
      "ANSIBLE_HOST_KEY_CHECKING=1 ANSIBLE_SSH_ARGS='-o ControlMaster=no -o StrictHostKeyChecking=accept-new' "
      "ANSIBLE_LOCAL_TEMP=%s/tmp ANSIBLE_STDOUT_CALLBACK=oneline ANSIBLE_CALLBACKS_ENABLED=tree "
      "ANSIBLE_CALLBACK_TREE_DIR=%s/results "
      "ansible-playbook -i inventory -f %d -T %d check.yml >ansible.out 2>&1",
      ostool::ShellQuote(dir), ostool::ShellQuote(dir), ostool::ShellQuote(dir), forks, limits.timeoutSeconds);
  const double started = realNow();
  // Bounds the whole process, beyond the connection and task timeouts that each take the same
  // setting: 20 s gives 70 s.
  auto [runCtx, cancel] = ostool::WithTimeout(ctx, std::chrono::seconds(2 * limits.timeoutSeconds + 30));
  const ostool::ExecResult res =
      ostool::Bash(runCtx, cmd, ostool::InStream::None(), ostool::OutStream::None(), ostool::OutStream::None());
  // Read before cancel(), which may end runCtx as well. A caller that gave up through `ctx` does
  // not count as a timeout.
  const bool timedOut = runCtx.Done() && !ctx.Done();
  cancel();

  // Stays empty for exit statuses 0, 2 and 4: Ansible uses 2 for failed hosts and 4 for
  // unreachable ones, and the hosts' own files explain those.
  std::string whyNone;
  if (timedOut) {
    whyNone = Sprintf("Ansible did not finish within %d s", 2 * limits.timeoutSeconds + 30);
  } else if (res.code != 0 && res.code != 2 && res.code != 4) {
    // Ansible's own error, such as an inventory it could not read.
    auto [text, readErr] = filetool::ReadFile(dir + "/ansible.out");
    std::string last;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = Trim(std::string_view(text).substr(start, end - start));
      // Keeps the last non-blank line, but once an "ERROR!" line is held only another one replaces
      // it, so hints printed after the error do not hide it.
      if (!line.empty() && (last.rfind("ERROR!", 0) != 0 || line.rfind("ERROR!", 0) == 0)) last = line;
      start = end + 1;
    }
    whyNone = Sprintf("ansible-playbook exited with status %d%s", res.code,
                      last.empty() ? std::string() : ": " + sshReason(last));
  }
  std::vector<HostResult> results;
  for (const auto& [node, master] : targets) {
    HostResult r = readResult(dir + "/results", *node, master);
    // Only a host without an answer or a reason of its own takes the run's error; files written
    // before a timeout still count.
    if (r.outcome == HostResult::kNoAnswer && r.reason.empty()) r.reason = whyNone;
    results.push_back(std::move(r));
  }
  // Judge must come first, since the table takes its marks from the findings.
  rep.findings = Judge(results, limits, started);
  rep.table = HostTable(results, rep.findings);
  return rep;
}

}  // namespace orvex::preflight
