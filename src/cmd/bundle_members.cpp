/*
 * Collects the contents of a support archive from run records, files on disk and the output of
 * commands. The Add functions share no state but the BundleArchive they are given: text goes to
 * its Add, which masks and bounds it, and what could not be had goes to Note or NotInTime, so one
 * failing source does not stop the others. Files are read by their tail only, and commands run
 * through the ClusterReader passed in. CheckJson differs: it points the process's standard output
 * elsewhere while it runs, so nothing else may print meanwhile.
 */
#include "cmd/bundle_members.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <optional>
#include <utility>

#include "cmd/bundle_masking.h"
#include "cmd/check.h"
#include "cmd/status_records.h"
#include "core/config_keys.h"
#include "core/run_store.h"
#include "deploy/appliers.h"
#include "host/filetool.h"
#include "host/pathtool.h"
#include "host/quoting.h"

namespace orvex::cmd {
namespace {

using ostool::ShellQuote;

// Pods not ready whose description and logs are taken, per namespace.
constexpr std::size_t kMaxPodsPerNamespace = 20;
// Read beyond a member's limit from a longer file, so that masking (which shortens
// the text) and dropping a possibly split secret at the start still leave it whole.
constexpr std::size_t kTailMargin = 64 << 10;

// The last `keep` bytes of a regular file (not a link), and how many came before.
struct Tail {
  std::string text;
  // Handed on to BundleArchive::Add as `skippedBefore`.
  long long skipped = 0;
  // When set, the callers drop `text` and write a note instead.
  Error err;
};

// A file whose tail goes into the bundle: a regular file, never through a link,
// never blocking on a FIFO put in its place. Why it cannot be opened goes to `t`.
std::optional<filetool::File> openForTail(const std::string& path, Tail& t) {
  // O_NOFOLLOW refuses a link as the last path element, and O_NONBLOCK keeps the open of a FIFO
  // without a writer from waiting.
  auto [f, err] = filetool::OpenRegular(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (err) {
    t.err = err;
    return std::nullopt;
  }
  // The move is needed: `f` is a structured binding, which a return statement does not move by
  // itself.
  return std::move(f);
}

// Seeks past what is not wanted, so a long file costs no more than its last `keep` bytes.
Tail readTail(const std::string& path, std::size_t keep) {
  Tail t;
  std::optional<filetool::File> f = openForTail(path, t);
  if (!f) return t;
  struct stat st {};
  if (::fstat(f->fd(), &st) != 0) {
    t.err = filetool::SysError("stat", path, errno);
    return t;
  }
  // With the callers' `keep` of 20 MiB + 64 KiB (21037056 bytes), a 30 MiB file of 31457280 bytes
  // is read from offset 10420224, and that offset is `skipped`.
  if (st.st_size > static_cast<off_t>(keep)) {
    t.skipped = st.st_size - static_cast<off_t>(keep);
    if (::lseek(f->fd(), t.skipped, SEEK_SET) < 0) {
      t.err = filetool::SysError("seek", path, errno);
      return t;
    }
  }
  std::vector<char> buf(64 * 1024);
  t.err = filetool::ReadChunks(f->fd(), buf, path, [&](std::string_view block) {
    t.text.append(block);
    // A log may grow between the fstat and the end of the read; trimming the front after each
    // block keeps the text within `keep`.
    if (t.text.size() > keep) t.text.erase(0, t.text.size() - keep);
    return Error();
  });
  return t;
}

// A rotated log, uncompressed, keeping its last `keep` bytes.
Tail readGzipTail(const std::string& path, std::size_t keep) {
  // A gzip stream has no cheap way to its end, so the whole file is uncompressed and the front
  // thrown away on the way.
  Tail t;
  std::optional<filetool::File> f = openForTail(path, t);
  if (!f) return t;
  // gzclose closes the descriptor it was given, while `f` still owns its own; hence the duplicate.
  const int fd = ::dup(f->fd());
  gzFile gz = fd < 0 ? nullptr : ::gzdopen(fd, "rb");
  if (!gz) {
    // A failed gzdopen leaves the descriptor open, so it is closed here.
    if (fd >= 0) ::close(fd);
    t.err = Errorf("gunzip %s: cannot open", path);
    return t;
  }
  std::vector<char> buf(64 * 1024);
  while (true) {
    const int n = ::gzread(gz, buf.data(), static_cast<unsigned>(buf.size()));
    if (n < 0) {
      int zerr = 0;
      // The string gzerror returns belongs to `gz`, so the message is built before gzclose.
      t.err = Errorf("gunzip %s: %s", path, ::gzerror(gz, &zerr));
      break;
    }
    if (n == 0) break;
    t.text.append(buf.data(), static_cast<std::size_t>(n));
    // Cutting only once the text passes twice `keep` spares moving `keep` bytes for every 64 KiB
    // block; memory stays below 2 * keep plus one block. The cut after the loop brings the rest
    // down to `keep`.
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
  // lstat looks at a link itself, which then fails S_ISREG. Of the modes, 0644 passes, while 0664
  // does not, as 0664 & 022 is 020.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 022) == 0;
}

// A scratch directory as the installer makes them: a directory of this user,
// closed to others, not a link.
bool trustedDir(const std::string& path) {
  struct stat st {};
  // Stricter than ownFile: read access for others is refused too, so 0700 passes and 0750 (0750 &
  // 077 is 050) does not.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

// A directory that cannot be opened gives an empty list, the same as an empty one. Sorting makes
// the order of members repeatable, since readdir promises none.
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

}  // namespace

// Runs the check with descriptor 1 pointing at a memory file and returns what was written there.
// Working on the descriptor catches output from std::cout, from stdio and from child processes
// that inherit it.
std::string CheckJson(const BundleOptions& bopts, taskrunner::Config& cfg) {
  CheckOptions opts = bopts.fileFacts;
  opts.output = "json";
  // Text still buffered belongs to the real standard output; unflushed, it would end up in the
  // captured JSON.
  std::cout.flush();
  std::fflush(stdout);
  filetool::File mem(::memfd_create("orvex-check", MFD_CLOEXEC));
  // A copy of the real standard output to restore from, numbered 3 or higher so it takes none of
  // the standard descriptors, and closed on exec in children.
  filetool::File saved(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  if (!mem.valid() || !saved.valid() || ::dup2(mem.fd(), STDOUT_FILENO) < 0) {
    // Still a JSON object, so the member can be parsed even when the capture could not be set up.
    return R"({"error":"check could not be run: no memory file for its output"})"
           "\n";
  }
  (void)RunCheck(opts, cfg);
  // Flushed before descriptor 1 is switched back, or the end of the report would go to the real
  // standard output.
  std::cout.flush();
  std::fflush(stdout);
  ::dup2(saved.fd(), STDOUT_FILENO);
  std::string text;
  // Descriptor 1 and `mem` shared one file offset, which now stands at the end of the report;
  // without the rewind nothing would be read.
  if (::lseek(mem.fd(), 0, SEEK_SET) == 0) {
    std::vector<char> buf(64 * 1024);
    (void)filetool::ReadChunks(mem.fd(), buf, "check output", [&](std::string_view block) {
      text.append(block);
      return Error();
    });
  }
  return text;
}

// Repeats the check with the settings of the newest recorded run laid over today's, so the result
// can be compared with a check of the configuration as it is now. Without records, or without
// recorded settings, no member is added.
void AddRunCheck(BundleArchive& b, const BundleOptions& bopts, const taskrunner::Config& cfg, const std::string& dir) {
  std::vector<std::string> skipped;
  const std::vector<RecordEntry> records = LoadRecords(dir, skipped);
  if (records.empty() || records.front().run.effective.empty()) return;
  const manager::RunData& run = records.front().run;
  taskrunner::OverlayConfig asRun(cfg);
  for (const auto& [key, value] : run.effective) {
    // Defaults are not laid over. Nor is a masked value: setting it would make the check test six
    // asterisks in place of the secret, so today's value stays.
    if (value.from == "default" || value.value == "******") continue;
    if (Error err = asRun.Set(key, value.value)) {
      b.Note(Sprintf("check-of-run-%s.json: %s left as it is today: %s", records.front().id, key, err));
    }
  }
  BundleOptions opts = bopts;
  // Joins the run's tasks with commas after whatever `mod` already holds: with an empty `mod`,
  // tasks "a" and "b" give "a,b". `opts` is a copy, so the caller's options do not change.
  for (const std::string& task : run.tasks) opts.fileFacts.mod += (opts.fileFacts.mod.empty() ? "" : ",") + task;
  opts.fileFacts.modGiven = !run.tasks.empty();
  b.Add("check-of-run-" + records.front().id + ".json", CheckJson(opts, asRun));
}

void AddReleaseValues(BundleArchive& b, const ClusterReader& read, const std::string& dir,
                      std::chrono::steady_clock::time_point deadline) {
  // What LoadRecords skipped is not reported here, as AddRuns writes those notes.
  std::vector<std::string> skipped;
  std::vector<std::pair<std::string, std::string>> releases;  // namespace, release
  for (const RecordEntry& r : LoadRecords(dir, skipped)) {
    if (r.run.dryRun) continue;
    for (const manager::Step& s : r.run.steps) {
      for (const manager::Applied& a : s.applied) {
        if (a.type != manager::Applied::Type::Helm) continue;
        const std::pair<std::string, std::string> key{a.ns, a.release};
        // A release upgraded by three runs is asked for once; the order is that of first sight in
        // the records.
        if (std::find(releases.begin(), releases.end(), key) == releases.end()) releases.push_back(key);
      }
    }
  }
  for (const auto& [ns, release] : releases) {
    const std::string name = "cluster/helm/" + SafeName(ns) + "/" + SafeName(release) + "-values.yaml";
    // The names come from record files and become part of a command line, hence the quoting; the
    // member path above uses SafeName for the same names.
    const ostool::StringResult values = read(Sprintf("/usr/local/bin/helm get values %s --namespace %s -o yaml",
                                                     ShellQuote(release), ShellQuote(ns)));
    if (values.code != 0 || values.err) {
      // Once the deadline has passed, a failure is put down to lack of time and named in MANIFEST;
      // before that, the command's own words go to NOTES.
      if (std::chrono::steady_clock::now() >= deadline) {
        b.NotInTime(name);
      } else {
        std::string why = values.errOut.empty() ? values.err.message() : values.errOut;
        while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
        b.Note(Sprintf("%s not collected: %s", name, why));
      }
      continue;
    }
    b.Add(name, values.out);
  }
}

void AddRuns(BundleArchive& b, const taskrunner::Config& cfg, const std::string& dir) {
  std::vector<std::string> skipped;
  std::vector<RecordEntry> records = LoadRecords(dir, skipped);
  for (const std::string& s : skipped) b.Note("run record left out: " + s);
  // The records come newest first, so cutting the end drops the oldest runs.
  if (records.size() > kBundleRuns) records.resize(kBundleRuns);
  std::string version = Sprintf("orvex-installer version %s\n\nthe last %d runs, newest first:\n", ORVEX_VERSION,
                                static_cast<int>(records.size()));
  for (const RecordEntry& r : records) {
    version += Sprintf("%s  exit %d%s  %s\n", r.id, r.run.exitStatus, r.run.dryRun ? "  dry run" : "", r.run.command);
  }
  // Added before the loop below, which leaves a run early when its secrets have changed; such runs
  // are still listed here.
  b.Add("version.txt", version);
  for (const RecordEntry& r : records) {
    auto [text, err] = manager::ReadRecordFile(dir + "/" + r.id + ".json");
    if (!err) b.Add("runs/" + r.id + ".json", text);
    // A run made with other secret values than today's: its transcript and rendered
    // files may hold them, and they cannot be masked.
    if (std::vector<std::string> changed = ChangedSecrets(r.run, cfg, dir); !changed.empty()) {
      std::string keys;
      for (const std::string& k : changed) keys += (keys.empty() ? "" : ", ") + k;
      b.Note(Sprintf("transcript and rendered files of %s left out: %s changed since that run, so its values could "
                     "not be masked",
                     r.id, keys));
      continue;
    }
    const std::string transcript = dir + "/" + r.id + ".log";
    // A run without a transcript passes without a note; one that exists but is refused or
    // unreadable gets one.
    if (::access(transcript.c_str(), F_OK) == 0) {
      Tail t;
      if (!ownFile(transcript)) {
        b.Note(Sprintf("transcript of %s left out: not a file of this user closed to others' writes", r.id));
      } else if (t = readTail(transcript, kBundleMemberLimit + kTailMargin); t.err) {
        b.Note(Sprintf("transcript of %s left out: %s", r.id, t.err));
      } else {
        b.Add("runs/" + r.id + ".log", t.text, t.skipped);
      }
    }
    const std::string& scratch = r.run.scratch;
    // The path is only what the record says, so the directory is checked before its files are
    // listed.
    if (scratch.empty() || !trustedDir(scratch)) continue;
    for (const std::string& name : listDir(scratch)) {
      // Secret files hold nothing else; chart copies are the package's own.
      if (!name.ends_with(".tmp") && name != "dry-run.sh") continue;
      Tail t = readTail(scratch + "/" + name, kBundleMemberLimit + kTailMargin);
      if (t.err) {
        b.Note(Sprintf("%s/%s left out: %s", scratch, name, t.err));
        continue;
      }
      b.Add("scratch/" + r.id + "/" + SafeName(name), t.text, t.skipped);
    }
  }
}

// `self` identifies one file to leave out of the logs.
void AddLogs(BundleArchive& b, const struct stat& self) {
  const std::string base = pathtool::Abs();
  if (base.empty()) return;
  const std::string dir = base + "/logs";
  for (const std::string& name : listDir(dir)) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Device and inode together identify the file, so it is recognised whatever its name is.
    if (st.st_dev == self.st_dev && st.st_ino == self.st_ino) continue;
    if (name.rfind("support-", 0) == 0) continue;  // earlier bundles
    if (name.rfind('.', 0) == 0) continue;         // the host's keys and temporary files
    const bool gz = name.ends_with(".gz");
    // For a rotated log the limit counts uncompressed bytes.
    Tail t = gz ? readGzipTail(path, kBundleMemberLimit + kTailMargin) : readTail(path, kBundleMemberLimit + kTailMargin);
    if (t.err) {
      b.Note(Sprintf("log %s left out: %s", path, t.err));
      continue;
    }
    // The content is stored uncompressed, so the suffix goes: "app.log.1.gz" becomes
    // "logs/app.log.1".
    b.Add("logs/" + SafeName(gz ? name.substr(0, name.size() - 3) : name), t.text, t.skipped);
  }
}

// Each fact that cannot be determined is written as "unknown", replaced by an error text or left
// out, so host.txt is added in any case.
void AddHost(BundleArchive& b, const taskrunner::Config& cfg, const ClusterReader& read) {
  std::string text;
  std::string os = "unknown";
  const filetool::FileText release = filetool::ReadRegular("/etc/os-release", 64 * 1024);
  if (release.ok()) {
    for (std::string_view rest = release.text; !rest.empty();) {
      const std::string_view line = rest.substr(0, rest.find('\n'));
      // The last line may lack its newline; size + 1 would then go past the end, which
      // remove_prefix does not allow, so min caps it.
      rest.remove_prefix(std::min(rest.size(), line.size() + 1));
      if (line.starts_with("PRETTY_NAME=")) {
        // 12 is the length of "PRETTY_NAME=". The quotes around the value are optional in
        // os-release and are removed only as a pair.
        os = std::string(line.substr(12));
        if (os.size() >= 2 && os.front() == '"' && os.back() == '"') os = os.substr(1, os.size() - 2);
      }
    }
  }
  text += "os: " + os + "\n";
  utsname u{};
  text += "kernel: " + (::uname(&u) == 0 ? std::string(u.release) + " " + u.machine : std::string("unknown")) + "\n";
  text += Sprintf("cpus: %d\n", static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)));
  struct sysinfo si {};
  if (::sysinfo(&si) == 0) {
    // sysinfo counts in units of mem_unit bytes: 16777216 units of 1024 bytes give 16384 MiB.
    const auto mib = [&](unsigned long n) { return static_cast<long long>(n) * si.mem_unit / (1024 * 1024); };
    text += Sprintf("memory: %d MiB, %d MiB free\n", mib(si.totalram), mib(si.freeram));
  }
  // The data directory may not exist yet: the nearest directory above it that does.
  std::string dataPath = cfg.Get(keyname::kDataPath);
  if (dataPath.empty()) dataPath = "/data";
  std::string probe = dataPath;
  struct statvfs fs {};
  // Goes up one element at a time: "/data/a/b", "/data/a", "/data", "/". A path without a slash
  // goes straight to "/", and length 1 ends the loop.
  while (::statvfs(probe.c_str(), &fs) != 0 && probe.size() > 1) {
    const std::size_t slash = probe.rfind('/');
    probe = slash == 0 || slash == std::string::npos ? "/" : probe.substr(0, slash);
  }
  // Asked again because the loop also ends at "/" when the call fails there.
  if (::statvfs(probe.c_str(), &fs) == 0) {
    text += Sprintf("free under %s: %d MiB (on %s)\n", dataPath,
                    static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize) / (1024 * 1024), probe);
  }
  for (const char* tool : {"/usr/local/bin/kubectl version --client", "/usr/local/bin/helm version --short",
                           "/usr/local/bin/docker --version"}) {
    const ostool::StringResult r = read(tool);
    std::string said = r.out.empty() ? r.errOut : r.out;
    while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
    // Only a failed command that printed nothing needs a substitute text; otherwise its first line
    // of output says enough.
    if (r.code != 0 && said.empty()) said = r.err ? r.err.message() : Sprintf("exit status %d", r.code);
    text += Sprintf("%s: %s\n", tool, said.substr(0, said.find('\n')));
  }
  b.Add("host.txt", text);
  const std::string images = pathtool::ConfigPath() + "/images.yml";
  const filetool::FileText list = filetool::ReadRegular(images, 16 << 20);
  if (list.ok()) {
    b.Add("images.yml", list.text);
  } else {
    b.Note(Sprintf("images.yml left out: %s", list.Reason()));
  }
}

// Returns false, with the reason in `why`, only when the node list cannot be had; that first
// request shows whether the cluster answers at all. Later failures become notes and the result is
// still true.
bool AddCluster(BundleArchive& b, const taskrunner::Config& cfg, const std::string& kubectl,
                const ClusterReader& read, std::string& why, std::chrono::steady_clock::time_point deadline) {
  const std::string kube = kubectl + " ";
  // Called after a failed read; before the deadline it does nothing, and the note or `why` alone
  // tells of the failure.
  auto late = [&](const std::string& name) {
    if (std::chrono::steady_clock::now() >= deadline) b.NotInTime(name);
  };
  ostool::StringResult nodes = read(kube + "get nodes -o wide");
  auto message = [](const ostool::StringResult& r) {
    std::string text = r.errOut.empty() ? r.out : r.errOut;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text.empty() ? (r.err ? r.err.message() : Sprintf("exit status %d", r.code)) : text;
  };
  if (nodes.code != 0 || nodes.err) {
    // One entry stands for the whole directory, since nothing further is asked.
    late("cluster/");
    why = message(nodes);
    return false;
  }
  b.Add("cluster/nodes.txt", nodes.out);
  std::vector<std::string> namespaces;
  for (const char* key : {keyname::kHarborNamespace, keyname::kTaviraNamespace}) {
    const std::string ns = cfg.Get(key);
    // Both keys may name the same namespace, which is then collected once; an unset one is passed
    // over.
    if (!ns.empty() && std::find(namespaces.begin(), namespaces.end(), ns) == namespaces.end()) {
      namespaces.push_back(ns);
    }
  }
  for (const std::string& ns : namespaces) {
    const std::string dir = "cluster/" + SafeName(ns) + "/";
    const std::string in = " -n " + ShellQuote(ns);
    ostool::StringResult all = read(kube + "get all,pvc,events -o wide" + in);
    if (all.code != 0 || all.err) {
      late(dir + "get-all-pvc-events.txt");
      b.Note(Sprintf("cluster: %s: get all,pvc,events not collected: %s", ns, message(all)));
    } else {
      b.Add(dir + "get-all-pvc-events.txt", all.out);
    }
    // The JSON serves only to find the pods that are not ready and is not stored itself.
    ostool::StringResult pods = read(kube + "get pods -o json" + in);
    if (pods.code != 0 || pods.err) {
      late(dir + "pods/");
      b.Note(Sprintf("cluster: %s: pods not collected: %s", ns, message(pods)));
      // Without the list there are no pod names to ask about; the next namespace is still tried.
      continue;
    }
    std::vector<PodNotReady> notReady = NotReadyPods(pods.out);
    // With 25 pods not ready, the note gives both numbers and the first 20 are kept, which bounds
    // the number of commands run below.
    if (notReady.size() > kMaxPodsPerNamespace) {
      b.Note(Sprintf("cluster: %s: %d pods not ready; the first %d are described", ns,
                     static_cast<int>(notReady.size()), static_cast<int>(kMaxPodsPerNamespace)));
      notReady.resize(kMaxPodsPerNamespace);
    }
    for (const PodNotReady& pod : notReady) {
      const std::string podDir = dir + "pods/" + SafeName(pod.name) + "/";
      ostool::StringResult d = read(kube + "describe pod " + ShellQuote(pod.name) + in);
      if (d.code != 0 || d.err) {
        late(podDir + "describe.txt");
        b.Note(Sprintf("cluster: %s/%s: describe not collected: %s", ns, pod.name, message(d)));
      } else {
        b.Add(podDir + "describe.txt", d.out);
      }
      // Logs are asked for even if the description failed, container by container, at most 500
      // lines each.
      for (const std::string& c : pod.containers) {
        ostool::StringResult l =
            read(kube + "logs " + ShellQuote(pod.name) + " -c " + ShellQuote(c) + " --tail=500" + in);
        if (l.code != 0 || l.err) {
          late(podDir + SafeName(c) + ".log");
          b.Note(Sprintf("cluster: %s/%s: log of %s not collected: %s", ns, pod.name, c, message(l)));
        } else {
          b.Add(podDir + SafeName(c) + ".log", l.out);
        }
      }
    }
  }
  return true;
}

}  // namespace orvex::cmd
