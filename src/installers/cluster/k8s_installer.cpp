#include "installers/cluster/k8s_installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include "host/filetool.h"
#include "host/log.h"
#include "host/output.h"
#include "host/pathtool.h"
#include "host/quoting.h"
#include "host/serve.h"
#include "host/shell.h"
#include "host/timer.h"

namespace orvex::installer {
namespace {

// The package's cluster files, inside its business-data directory.
constexpr const char* k8sInventory = "ansible/config";
constexpr const char* k8sScriptDir = "ansible";
constexpr const char* k8sScript = "k8s-install.sh";

std::string errnoText(int err) { return std::error_code(err, std::system_category()).message(); }

// What Ansible's inventory reader takes for a line break (it splits lines the
// Python way) or another control character: C0, DEL, C1, U+2028 and U+2029.
// Host lists come from the JSON parser, so the text is valid UTF-8.
bool hasControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < s.size()) {
      const auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return true;
    }
    if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
      const auto d = static_cast<unsigned char>(s[i + 2]);
      if (d == 0xa8 || d == 0xa9) return true;
    }
  }
  return false;
}

Error checkHosts(const std::vector<BusinessNode>& hosts, const char* key) {
  for (size_t i = 0; i < hosts.size(); ++i) {
    const BusinessNode& n = hosts[i];
    const std::pair<const char*, const std::string*> fields[] = {
        {"host", &n.Host}, {"username", &n.Username}, {"password", &n.Password}};
    for (const auto& [name, value] : fields) {
      if (hasControl(*value)) {
        return Errorf("%s entry %d: the %s holds a line break or another control character, "
                      "which the cluster inventory cannot hold",
                      key, i + 1, name);
      }
    }
    for (const auto& [name, value] : {fields[0], fields[1]}) {
      if (value->find(' ') != std::string::npos) {
        return Errorf("%s entry %d: the %s holds white space, which the cluster inventory cannot hold", key,
                      i + 1, name);
      }
    }
  }
  return {};
}

// A buffered writer over a descriptor; the first failure sticks and ends all
// further writing.
class bufWriter {
 public:
  bufWriter(int fd, const std::string& path) : fd_(fd), path_(path) {}

  void Write(std::string_view s) {
    if (err_) return;
    while (s.size() > buf_.size() - n_) {
      if (n_ == 0) {  // larger than the whole buffer: no point in copying
        writeOut(s);
        return;
      }
      const size_t room = buf_.size() - n_;
      std::memcpy(buf_.data() + n_, s.data(), room);
      n_ += room;
      s.remove_prefix(room);
      if (Flush()) return;
    }
    std::memcpy(buf_.data() + n_, s.data(), s.size());
    n_ += s.size();
  }

  // Inside the inventory's double quotes a backslash and a double quote are
  // escaped, so that Ansible reads the value back exactly.
  void WriteQuoted(std::string_view s) {
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\\' || s[i] == '"') {
        Write(s.substr(start, i - start));
        Write("\\");
        start = i;
      }
    }
    Write(s.substr(start));
  }

  Error Flush() {
    if (!err_ && n_ > 0) writeOut({buf_.data(), n_});
    n_ = 0;
    return err_;
  }

 private:
  void writeOut(std::string_view s) {
    if (const int err = filetool::WriteAll(fd_, s)) err_ = Errorf("write %s: %s", path_, errnoText(err));
  }

  int fd_;
  const std::string& path_;
  std::array<char, 4096> buf_;
  size_t n_ = 0;
  Error err_;
};

void writeHost(bufWriter& w, const BusinessNode& n) {
  w.Write(n.Host);
  w.Write(" ansible_ssh_user=");
  w.Write(n.Username);
  w.Write(" ansible_ssh_pass=\"");
  w.WriteQuoted(n.Password);
  w.Write("\" ansible_become_pass=\"");
  w.WriteQuoted(n.Password);
  w.Write("\"\n");
}

void writeValue(bufWriter& w, std::string_view header, std::string_view key, std::string_view value) {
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
      if (first_) return;
      first_ = std::move(err);
    }
    cv_.notify_all();
  }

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

void watchSignalFile(std::string path, std::chrono::milliseconds period, std::shared_ptr<reportQueue> sigs,
                     std::shared_ptr<timer::StopSignal> stopCh) {
  timer::realTimer t = timer::NewRealTimer(period);
  t.Until(
      [&] {
        auto [exists, err] = filetool::PathExists(path);
        if (err) log::Error{err};
        if (!exists) sigs->Send(Error("signal file is not exist"));
      },
      *stopCh);
}

void runScript(ostool::Context ctx, std::string cmd, std::shared_ptr<reportQueue> sigs) {
  ostool::ExecResult r = ostool::shell(ctx, "bash", cmd, ostool::InStream::Stdin(), ostool::OutStream::Stdout(),
                                       ostool::OutStream::Stderr());
  if (r.err) log::Error{r.err};
  log::Infof("ansible-installer returns code %d \n", r.code);
  sigs->Send(r.err);
}

// Gives the stop signal on every way out of the task.
struct raiseOnExit {
  std::shared_ptr<timer::StopSignal> stopCh;
  ~raiseOnExit() { stopCh->Raise(); }
};

}  // namespace

Error checkInventory(const Inventory& inv) {
  if (Error err = checkHosts(inv.masters, "BUSINESS_MASTERS")) return err;
  if (Error err = checkHosts(inv.nodes, "BUSINESS_NODES")) return err;
  return checkHosts(inv.keepalivedHosts, "KEEPALIVEDHOST");
}

Error writeInventory(const std::string& path, const Inventory& inv) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return Errorf("open %s: %s", path, errnoText(errno));
  filetool::File f(fd);
  // It holds SSH passwords.
  if (::fchmod(fd, 0600) != 0) return Errorf("chmod %s: %s", path, errnoText(errno));

  bufWriter w(fd, path);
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
  if (Error err = w.Flush()) return err;
  return f.Close();
}

std::vector<taskrunner::PackageFile> BusinessInstaller::Files(const taskrunner::Config&) const {
  return {{taskrunner::FileKind::Inventory, k8sInventory},
          {taskrunner::FileKind::Script, Sprintf("%s/%s", k8sScriptDir, k8sScript)}};
}

taskrunner::PreCheckResult BusinessInstaller::PreCheck(const ostool::Context&, taskrunner::Config& cfg) {
  const std::string masters = cfg.Get("BUSINESS_MASTERS");
  if (masters.empty() || masters == "[]") {
    return {true, Errorf("%s is not configed, %s skip ... ", "BUSINESS_MASTERS", "k8s")};
  }
  return {};
}

Error BusinessInstaller::RunTask(const ostool::Context& ctx, taskrunner::Config& cfg, std::istream*) {
  Inventory inv;
  Error err;

  // The configured host lists hold passwords: they never reach the log.
  const std::string busMasterCfg = cfg.Get("BUSINESS_MASTERS", {"[]"});
  std::tie(inv.masters, err) = ParseHostList(busMasterCfg);
  if (err) {
    log::Error{err, " busMasterCfg:"};
    return err;
  }
  if (inv.masters.empty()) {
    log::Error{"Master list is empty ", " busMasterCfg:", busMasterCfg};
    return Error("Master list is empty ");
  }

  inv.version = cfg.Get("K8S_VERSION", {"1.19.4"});
  output::Infoln("k8sVersion:", inv.version);

  std::tie(inv.nodes, err) = ParseHostList(cfg.Get("BUSINESS_NODES", {"[]"}));
  if (err) {
    log::Error{err, " busNodeCfg:"};
    return err;
  }

  inv.outputPath = cfg.Get("OUTPUT_PATH", {"/etc/ansible/"});
  inv.podCIDR = cfg.Get("PODCIDR", {"10.20.0.0/16"});
  inv.svcCIDR = cfg.Get("SVCCIDR", {"10.24.0.0/16"});
  inv.vip = cfg.Get("K8S_VIP", {"192.168.1.20"});
  inv.dockerImagePath = cfg.Get("DOCKER_IMAGE_PATH", {"/var/lib/docker"});
  inv.ntpdIf = cfg.Get("NTPDIF", {"0"});
  inv.keepalivedIf = cfg.Get("KEEPALIVEDIF", {"0"});

  std::tie(inv.keepalivedHosts, err) = ParseHostList(cfg.Get("KEEPALIVEDHOST", {"[]"}));
  if (err) {
    log::Error{err, " keepalivedHost:"};
    return err;
  }

  inv.neti = cfg.Get("KPNETI", {"eth0"});

  if ((err = checkInventory(inv))) {
    log::Error{err};
    return err;
  }

  const std::string busPath = pathtool::BusPath();
  if ((err = writeInventory(busPath + "/" + k8sInventory, inv))) {
    log::Error{err};
    return err;
  }

  {
    auto [signal, createErr] = filetool::CreateFile(signalPath_);
    if (createErr) {
      log::Error{createErr};
      return createErr;
    }
  }

  auto sigs = std::make_shared<reportQueue>();
  auto stopCh = std::make_shared<timer::StopSignal>();
  raiseOnExit stopOnReturn{stopCh};

  ostool::Gogogo(&watchSignalFile, signalPath_, period_, sigs, stopCh);
  ostool::Gogogo(&runScript, ctx, Sprintf("cd %s/%s/;./%s", ostool::ShellQuote(busPath), k8sScriptDir, k8sScript), sigs);

  if ((err = sigs->Take())) {
    log::Error{err};
    return err;
  }
  return {};
}

}  // namespace orvex::installer
