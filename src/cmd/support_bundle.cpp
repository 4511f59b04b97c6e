#include "cmd/support_bundle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "cmd/check.h"
#include "cmd/secret_forms.h"
#include "cmd/status.h"
#include "core/config_keys.h"
#include "core/run_record.h"
#include "core/run_store.h"
#include "deploy/appliers.h"
#include "deploy/base64.h"
#include "host/filetool.h"
#include "host/output.h"
#include "host/pathtool.h"
#include "host/quoting.h"
#include "host/secrets.h"
#include "host/sha256.h"
#include "host/strings.h"
#include "host/tar_gz.h"
#include "installers/business_node.h"

namespace orvex::cmd {
namespace {

using ostool::ShellQuote;

// Pods not ready whose description and logs are taken, per namespace.
constexpr std::size_t kMaxPodsPerNamespace = 20;
constexpr int kKubeSeconds = 10;
// Read beyond a member's limit from a longer file, so that masking (which shortens
// the text) and dropping a possibly split secret at the start still leave it whole.
constexpr std::size_t kTailMargin = 64 << 10;

std::string utcStamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// A name from the cluster or a directory as one element of a member's path.
std::string safeName(std::string_view s) {
  std::string out;
  for (char c : s) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '-';
    out += plain ? c : '_';
  }
  if (out.empty() || out == "." || out == "..") out = "_";
  return out.substr(0, 80);
}

std::string humanSize(long long bytes) {
  if (bytes < 1024) return Sprintf("%d bytes", bytes);
  if (bytes < 1024 * 1024) return fmt::format("{:.1f} KiB", static_cast<double>(bytes) / 1024);
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1024 * 1024));
}

// The last `keep` bytes of a regular file (not a link), and how many came before.
struct Tail {
  std::string text;
  long long skipped = 0;
  Error err;
};

Tail readTail(const std::string& path, std::size_t keep) {
  Tail t;
  auto [f, err] = filetool::OpenRegular(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (err) {
    t.err = err;
    return t;
  }
  struct stat st {};
  if (::fstat(f.fd(), &st) != 0) {
    t.err = filetool::SysError("stat", path, errno);
    return t;
  }
  if (st.st_size > static_cast<off_t>(keep)) {
    t.skipped = st.st_size - static_cast<off_t>(keep);
    if (::lseek(f.fd(), t.skipped, SEEK_SET) < 0) {
      t.err = filetool::SysError("seek", path, errno);
      return t;
    }
  }
  std::vector<char> buf(64 * 1024);
  t.err = filetool::ReadChunks(f.fd(), buf, path, [&](std::string_view block) {
    t.text.append(block);
    if (t.text.size() > keep) t.text.erase(0, t.text.size() - keep);
    return Error();
  });
  return t;
}

// A rotated log, uncompressed, keeping its last `keep` bytes.
Tail readGzipTail(const std::string& path, std::size_t keep) {
  Tail t;
  auto [f, err] = filetool::OpenRegular(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (err) {
    t.err = err;
    return t;
  }
  const int fd = ::dup(f.fd());
  gzFile gz = fd < 0 ? nullptr : ::gzdopen(fd, "rb");
  if (!gz) {
    if (fd >= 0) ::close(fd);
    t.err = Errorf("gunzip %s: cannot open", path);
    return t;
  }
  std::vector<char> buf(64 * 1024);
  while (true) {
    const int n = ::gzread(gz, buf.data(), static_cast<unsigned>(buf.size()));
    if (n < 0) {
      int zerr = 0;
      t.err = Errorf("gunzip %s: %s", path, ::gzerror(gz, &zerr));
      break;
    }
    if (n == 0) break;
    t.text.append(buf.data(), static_cast<std::size_t>(n));
    if (t.text.size() > 2 * keep) {
      t.skipped += static_cast<long long>(t.text.size() - keep);
      t.text.erase(0, t.text.size() - keep);
    }
  }
  ::gzclose(gz);
  if (t.text.size() > keep) {
    t.skipped += static_cast<long long>(t.text.size() - keep);
    t.text.erase(0, t.text.size() - keep);
  }
  return t;
}

// A file as the installer writes them beside its records: a regular file of this
// user that no one else may change.
bool ownFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 022) == 0;
}

// A scratch directory as the installer makes them: a directory of this user,
// closed to others, not a link.
bool trustedDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (struct dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// What RunCheck writes on standard output, taken from a memory file put in its
// place for the call.
std::string checkJson(const BundleOptions& bopts, taskrunner::Config& cfg) {
  CheckOptions opts;
  opts.output = "json";
  opts.configFile = bopts.configFile;
  opts.unknownFileKeys = bopts.unknownFileKeys;
  std::cout.flush();
  std::fflush(stdout);
  filetool::File mem(::memfd_create("orvex-check", MFD_CLOEXEC));
  filetool::File saved(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  if (!mem.valid() || !saved.valid() || ::dup2(mem.fd(), STDOUT_FILENO) < 0) {
    return R"({"error":"check could not be run: no memory file for its output"})"
           "\n";
  }
  (void)RunCheck(opts, cfg);
  std::cout.flush();
  std::fflush(stdout);
  ::dup2(saved.fd(), STDOUT_FILENO);
  std::string text;
  if (::lseek(mem.fd(), 0, SEEK_SET) == 0) {
    std::vector<char> buf(64 * 1024);
    (void)filetool::ReadChunks(mem.fd(), buf, "check output", [&](std::string_view block) {
      text.append(block);
      return Error();
    });
  }
  return text;
}

class Bundle {
 public:
  Bundle(std::string top, std::vector<std::string> forms) : top_(std::move(top)), forms_(std::move(forms)) {}

  // Masked and bounded; kept in memory until the archive is written.
  void add(const std::string& name, std::string_view text, long long skippedBefore = 0) {
    std::string masked = ostool::MaskedWith(text, forms_);
    std::size_t dropped = 0;
    if (skippedBefore > 0) {
      // A tail of a longer file: its first bytes may hold the end of a secret
      // whose start was left out, and go with the rest.
      dropped = std::min(masked.size(), longestForm());
      masked.erase(0, dropped);
    }
    std::size_t cut = 0;
    std::string data = MaskAndCut(masked, {}, kBundleMemberLimit, cut);
    cut += dropped + static_cast<std::size_t>(skippedBefore);
    if (cut > 0) note(Sprintf("%s: cut to its last %d bytes (%d bytes before them left out)", name, data.size(), cut));
    members_.push_back({name, std::move(data)});
  }

  void note(const std::string& line) { notes_.push_back(ostool::MaskedWith(line, forms_)); }
  const std::vector<std::string>& notes() const { return notes_; }

  Error write(ostool::TarGzWriter& tar, std::time_t mtime) {
    std::string notes = notes_.empty() ? std::string("nothing was left out\n") : std::string();
    for (const std::string& n : notes_) notes += n + "\n";
    members_.push_back({"NOTES", notes});
    std::string manifest = "# size sha256 name\n";
    for (const auto& [name, data] : members_) {
      manifest += Sprintf("%d %s %s\n", data.size(), ostool::Sha256Hex(data), name);
    }
    members_.push_back({"MANIFEST", manifest});
    for (const auto& [name, data] : members_) {
      if (Error err = tar.Add(top_ + "/" + name, data, mtime)) {
        tar.Abandon();
        return err;
      }
    }
    return tar.Close();
  }

 private:
  std::size_t longestForm() const {
    std::size_t n = 0;
    for (const std::string& f : forms_) n = std::max(n, f.size());
    return n;
  }

  std::string top_;
  std::vector<std::string> forms_;
  std::vector<std::pair<std::string, std::string>> members_;
  std::vector<std::string> notes_;
};

// The secret keys whose value today differs from the one the run was recorded
// with; the run's rendered files cannot be masked when there is one.
std::vector<std::string> changedSecrets(const manager::RunData& run, const taskrunner::Config& cfg,
                                        const std::string& dir) {
  std::map<std::string, std::string> values;
  for (const taskrunner::KeyRow& row : taskrunner::KnownKeys()) {
    if (row.secret && run.config.count(row.name)) values[row.name] = cfg.Get(row.name);
  }
  std::string key;
  if (run.digestScheme == manager::kHmacScheme) {
    // Read only: a missing key is not made here.
    if (::access((dir + "/" + manager::kDigestKeyName).c_str(), F_OK) != 0) {
      std::vector<std::string> all;
      for (const auto& [k, v] : values) all.push_back(k);
      return all;
    }
    auto [k, err] = manager::DigestKey(dir);
    if (err) return {"(the host's digest key: " + err.message() + ")"};
    key = std::move(k);
  }
  std::vector<std::string> changed;
  for (const auto& [k, digest] : manager::ValueDigests(values, run.salt, key)) {
    if (run.config.at(k) != digest) changed.push_back(k);
  }
  return changed;
}

void addRuns(Bundle& b, const taskrunner::Config& cfg, const std::string& dir) {
  std::vector<std::string> skipped;
  std::vector<RecordEntry> records = LoadRecords(dir, skipped);
  for (const std::string& s : skipped) b.note("run record left out: " + s);
  if (records.size() > kBundleRuns) records.resize(kBundleRuns);
  std::string version = Sprintf("orvex-installer version %s\n\nthe last %d runs, newest first:\n", ORVEX_VERSION,
                                static_cast<int>(records.size()));
  for (const RecordEntry& r : records) {
    version += Sprintf("%s  exit %d%s  %s\n", r.id, r.run.exitStatus, r.run.dryRun ? "  dry run" : "", r.run.command);
  }
  b.add("version.txt", version);
  for (const RecordEntry& r : records) {
    auto [text, err] = manager::ReadRecordFile(dir + "/" + r.id + ".json");
    if (!err) b.add("runs/" + r.id + ".json", text);
    // A run made with other secret values than today's: its transcript and rendered
    // files may hold them, and they cannot be masked.
    if (std::vector<std::string> changed = changedSecrets(r.run, cfg, dir); !changed.empty()) {
      std::string keys;
      for (const std::string& k : changed) keys += (keys.empty() ? "" : ", ") + k;
      b.note(Sprintf("transcript and rendered files of %s left out: %s changed since that run, so its values could "
                     "not be masked",
                     r.id, keys));
      continue;
    }
    const std::string transcript = dir + "/" + r.id + ".log";
    if (::access(transcript.c_str(), F_OK) == 0) {
      Tail t;
      if (!ownFile(transcript)) {
        b.note(Sprintf("transcript of %s left out: not a file of this user closed to others' writes", r.id));
      } else if (t = readTail(transcript, kBundleMemberLimit + kTailMargin); t.err) {
        b.note(Sprintf("transcript of %s left out: %s", r.id, t.err));
      } else {
        b.add("runs/" + r.id + ".log", t.text, t.skipped);
      }
    }
    const std::string& scratch = r.run.scratch;
    if (scratch.empty() || !trustedDir(scratch)) continue;
    for (const std::string& name : listDir(scratch)) {
      // Secret files hold nothing else; chart copies are the package's own.
      if (!endsWith(name, ".tmp") && name != "dry-run.sh") continue;
      Tail t = readTail(scratch + "/" + name, kBundleMemberLimit + kTailMargin);
      if (t.err) {
        b.note(Sprintf("%s/%s left out: %s", scratch, name, t.err));
        continue;
      }
      b.add("scratch/" + r.id + "/" + safeName(name), t.text, t.skipped);
    }
  }
}

// `self`: the archive being written, should it lie among the logs.
void addLogs(Bundle& b, const struct stat& self) {
  const std::string base = pathtool::Abs();
  if (base.empty()) return;
  const std::string dir = base + "/logs";
  for (const std::string& name : listDir(dir)) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_dev == self.st_dev && st.st_ino == self.st_ino) continue;
    if (name.rfind("support-", 0) == 0) continue;  // earlier bundles
    if (name.rfind('.', 0) == 0) continue;         // the host's keys and temporary files
    const bool gz = endsWith(name, ".gz");
    Tail t = gz ? readGzipTail(path, kBundleMemberLimit + kTailMargin) : readTail(path, kBundleMemberLimit + kTailMargin);
    if (t.err) {
      b.note(Sprintf("log %s left out: %s", path, t.err));
      continue;
    }
    b.add("logs/" + safeName(gz ? name.substr(0, name.size() - 3) : name), t.text, t.skipped);
  }
}

// The cluster's state: nodes, then each platform namespace and its pods not ready.
// False when the cluster did not answer; `why` then holds kubectl's message.
bool addCluster(Bundle& b, const taskrunner::Config& cfg, const ClusterReader& read, std::string& why) {
  const std::string kube = common::KubeCmd() + " ";
  ostool::StringResult nodes = read(kube + "get nodes -o wide");
  auto message = [](const ostool::StringResult& r) {
    std::string text = r.errOut.empty() ? r.out : r.errOut;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text.empty() ? (r.err ? r.err.message() : Sprintf("exit status %d", r.code)) : text;
  };
  if (nodes.code != 0 || nodes.err) {
    why = message(nodes);
    return false;
  }
  b.add("cluster/nodes.txt", nodes.out);
  std::vector<std::string> namespaces;
  for (const char* key : {"HARBOR_NAMESPACE", "TAVIRA_NAMESPACE"}) {
    const std::string ns = cfg.Get(key);
    if (!ns.empty() && std::find(namespaces.begin(), namespaces.end(), ns) == namespaces.end()) {
      namespaces.push_back(ns);
    }
  }
  for (const std::string& ns : namespaces) {
    const std::string dir = "cluster/" + safeName(ns) + "/";
    const std::string in = " -n " + ShellQuote(ns);
    ostool::StringResult all = read(kube + "get all,pvc,events -o wide" + in);
    if (all.code != 0 || all.err) {
      b.note(Sprintf("cluster: %s: get all,pvc,events not collected: %s", ns, message(all)));
    } else {
      b.add(dir + "get-all-pvc-events.txt", all.out);
    }
    ostool::StringResult pods = read(kube + "get pods -o json" + in);
    if (pods.code != 0 || pods.err) {
      b.note(Sprintf("cluster: %s: pods not collected: %s", ns, message(pods)));
      continue;
    }
    std::vector<PodNotReady> notReady = NotReadyPods(pods.out);
    if (notReady.size() > kMaxPodsPerNamespace) {
      b.note(Sprintf("cluster: %s: %d pods not ready; the first %d are described", ns,
                     static_cast<int>(notReady.size()), static_cast<int>(kMaxPodsPerNamespace)));
      notReady.resize(kMaxPodsPerNamespace);
    }
    for (const PodNotReady& pod : notReady) {
      const std::string podDir = dir + "pods/" + safeName(pod.name) + "/";
      ostool::StringResult d = read(kube + "describe pod " + ShellQuote(pod.name) + in);
      if (d.code != 0 || d.err) {
        b.note(Sprintf("cluster: %s/%s: describe not collected: %s", ns, pod.name, message(d)));
      } else {
        b.add(podDir + "describe.txt", d.out);
      }
      for (const std::string& c : pod.containers) {
        ostool::StringResult l =
            read(kube + "logs " + ShellQuote(pod.name) + " -c " + ShellQuote(c) + " --tail=500" + in);
        if (l.code != 0 || l.err) {
          b.note(Sprintf("cluster: %s/%s: log of %s not collected: %s", ns, pod.name, c, message(l)));
        } else {
          b.add(podDir + safeName(c) + ".log", l.out);
        }
      }
    }
  }
  return true;
}

}  // namespace

std::string MaskAndCut(std::string_view text, const std::vector<std::string>& forms, std::size_t limit,
                       std::size_t& cut) {
  std::string masked = ostool::MaskedWith(text, forms);
  cut = 0;
  if (masked.size() > limit) {
    cut = masked.size() - limit;
    masked.erase(0, cut);
  }
  return masked;
}

int RunSupportBundle(const BundleOptions& opts, taskrunner::Config& cfg) {
  const auto now = std::chrono::system_clock::now();
  const std::string stamp = utcStamp(now);
  std::string path = opts.output;
  if (path.empty()) {
    const std::string base = pathtool::Abs();
    if (base.empty()) {
      output::Errorln("support bundle: the program's directory is unknown; name the file with --output");
      return 1;
    }
    if (::mkdir((base + "/logs").c_str(), 0700) != 0 && errno != EEXIST) {
      output::Errorln(filetool::SysError("mkdir", base + "/logs", errno));
      return 1;
    }
    path = base + "/logs/support-" + stamp + ".tar.gz";
  }
  // Made first: a file that cannot be made costs no cluster call.
  ostool::TarGzWriter tar;
  if (Error err = tar.Create(path)) {
    output::Errorln("support bundle not written: ", err);
    return 1;
  }
  std::string top = path.substr(path.rfind('/') + 1);
  for (std::string_view ext : {".tar.gz", ".tgz"}) {
    if (endsWith(top, ext) && top.size() > ext.size()) top.resize(top.size() - ext.size());
  }
  top = safeName(top);

  Bundle b(top, SecretForms(ConfigSecretValues(cfg)));
  const std::string dir = manager::RecordDir();
  addRuns(b, cfg, dir);
  struct stat self {};
  (void)::stat(path.c_str(), &self);
  addLogs(b, self);
  b.add("check.json", checkJson(opts, cfg));

  std::string why;
  const ClusterReader live = BoundedReader(kKubeSeconds);
  const bool answered = addCluster(b, cfg, live, why);
  if (!answered) b.note("cluster: nothing collected, the cluster did not answer: " + why);
  // A cluster that did not answer is not asked again for the status.
  const ClusterReader down = [&why](const std::string&) {
    ostool::StringResult r;
    r.code = 1;
    r.errOut = why;
    r.err = Error(why);
    return r;
  };
  {
    output::StdoutToStderr aside;
    b.add("status.json", StatusJson(Status(cfg, dir, answered ? live : down)));
  }

  if (Error err = b.write(tar, std::chrono::system_clock::to_time_t(now))) {
    output::Errorln("support bundle not written: ", err);
    return 1;
  }
  for (const std::string& n : b.notes()) output::Warnln(n);
  struct stat st {};
  const long long size = ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
  output::Infoln(Sprintf("support bundle: %s (%s)", path, humanSize(size)));
  return 0;
}

}  // namespace orvex::cmd
