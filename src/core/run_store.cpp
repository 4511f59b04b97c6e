#include "core/run_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "core/config_digests.h"
#include "host/filetool.h"
#include "host/pathtool.h"

namespace orvex::manager {
namespace {

using nlohmann::json;

// A record is a few kilobytes; anything far larger is not one of ours.
constexpr off_t kMaxRecordBytes = 4 << 20;

// "<UTC time>-<pid>.json" with the time as RunId writes it.
// "<id>.json" (a record) or "<id>.log" (a transcript), with `ext` so named.
bool isRunFileName(std::string_view n, std::string_view ext) {
  if (n.size() <= ext.size() || n.substr(n.size() - ext.size()) != ext) return false;
  n.remove_suffix(ext.size());
  // 20240501T101502.123Z-4242
  if (n.size() < 22 || n[8] != 'T' || n[15] != '.' || n[19] != 'Z' || n[20] != '-') return false;
  for (std::size_t i = 0; i < n.size(); ++i) {
    if (i == 8 || i == 15 || i == 19 || i == 20) continue;
    if (n[i] < '0' || n[i] > '9') return false;
  }
  return true;
}

bool isRecordName(std::string_view n) { return isRunFileName(n, ".json"); }

// The records directory must be ours alone: not a link, a directory, owned by us,
// closed to group and others (a looser one of ours is tightened).
Error checkRecordDir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Errorf("run records: %s: %s", dir, filetool::ErrnoText(errno));
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return Errorf("run records: %s is not a directory", dir);
  if (st.st_uid != ::geteuid()) return Errorf("run records: %s is owned by another user", dir);
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return Errorf("run records: %s: %s", dir, filetool::ErrnoText(errno));
  }
  return {};
}

// Records are trusted only as they are written: by this user, closed to others'
// writes. A directory or record planted by another user is refused, not read.
Error checkOwnedAsWritten(const std::string& path, const struct stat& st) {
  if (st.st_uid != ::geteuid()) return Errorf("%s is owned by another user", path);
  if ((st.st_mode & 022) != 0) return Errorf("%s is writable by group or others", path);
  return {};
}

}  // namespace

Error CheckRecordDirForReading(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};  // no records: nothing to trust or refuse
    return Errorf("run records: %s: %s", dir, filetool::ErrnoText(errno));
  }
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return Errorf("run records: %s is not a directory", dir);
  if (Error err = checkOwnedAsWritten(dir, st)) return Errorf("run records: %s", err);
  return {};
}

std::pair<std::string, Error> ReadRecordFile(const std::string& path) {
  filetool::FileText r = filetool::ReadRegular(path, kMaxRecordBytes, O_RDONLY | O_NOFOLLOW);
  if (r.notRegular) return {{}, Errorf("%s: not a regular file", path)};
  if (r.errnum != 0) return {{}, Errorf("%s: %s", path, r.Reason())};
  if (Error err = checkOwnedAsWritten(path, r.st)) return {{}, err};
  if (r.tooLarge) return {{}, Errorf("%s: too large for a run record", path)};
  return {std::move(r.text), {}};
}

namespace {

constexpr std::size_t kDigestKeyBytes = 32;

bool randomBytes(unsigned char* p, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(p + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  if (got == n) return true;
  filetool::File f(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  while (f.valid() && got < n) {
    const ssize_t r = ::read(f.fd(), p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got == n;
}

// A new key file, or none when another process made it first.
Error makeDigestKey(const std::string& path) {
  filetool::File f(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!f.valid()) return errno == EEXIST ? Error() : Errorf("%s: %s", path, filetool::ErrnoText(errno));
  unsigned char key[kDigestKeyBytes];
  Error err;
  if (!randomBytes(key, sizeof key)) {
    err = Errorf("%s: no random bytes for the key", path);
  } else {
    err = filetool::WriteAll(f.fd(), std::string_view(reinterpret_cast<const char*>(key), sizeof key), path);
  }
  if (!err && ::fsync(f.fd()) != 0) err = Errorf("%s: %s", path, filetool::ErrnoText(errno));
  if (Error cerr = f.Close(); !err) err = cerr;
  if (err) ::unlink(path.c_str());
  return err;
}
}  // namespace

std::pair<std::string, Error> DigestKey(const std::string& dir) {
  const std::string path = dir + "/" + kDigestKeyName;
  if (Error err = makeDigestKey(path)) return {{}, err};
  filetool::FileText r = filetool::ReadRegular(path, kDigestKeyBytes, O_RDONLY | O_NOFOLLOW);
  if (r.errnum != 0) return {{}, Errorf("%s: %s", path, r.Reason())};
  if (r.notRegular || r.st.st_uid != ::geteuid() || (r.st.st_mode & 077) != 0 || r.tooLarge ||
      r.st.st_size != static_cast<off_t>(kDigestKeyBytes)) {
    return {{}, Errorf("%s is not a digest key of this user, closed to others", path)};
  }
  if (r.text.size() != kDigestKeyBytes) return {{}, Errorf("%s changed while read", path)};
  return {std::move(r.text), {}};
}

std::pair<std::vector<std::string>, Error> ListRecords(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return {names, {}};
    return {names, Errorf("run records: %s: %s", dir, filetool::ErrnoText(errno))};
  }
  while (struct dirent* e = ::readdir(d)) {
    if (isRecordName(e->d_name)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end(), std::greater<>());
  return {names, {}};
}

namespace {

// What pruning reads of a record: the scratch directory it names (empty when none
// or when it cannot be trusted, a record another user could have written) and
// its sequence (0 when it has none).
struct RecordFacts {
  std::string scratch;
  long long sequence = 0;
};

RecordFacts factsOf(const std::string& path) {
  RecordFacts f;
  auto [text, err] = ReadRecordFile(path);
  if (err) return f;
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return f;
  if (auto it = j.find("scratch"); it != j.end() && it->is_string()) f.scratch = it->get<std::string>();
  if (auto it = j.find("sequence"); it != j.end() && it->is_number_integer()) f.sequence = it->get<long long>();
  return f;
}

// Scratch directories an earlier process of the same pid left, moved aside at
// start-up as "/tmp/<pid>.stale-<time>": they go with a record naming /tmp/<pid>.
void removeStaleScratches(const std::string& scratch) {
  const std::string_view base = std::string_view(scratch).substr(scratch.rfind('/') + 1);
  const std::string prefix = std::string(base) + ".stale-";
  DIR* d = ::opendir("/tmp");
  if (!d) return;
  std::vector<std::string> found;
  while (struct dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name).substr(0, prefix.size()) == prefix) found.push_back("/tmp/" + std::string(e->d_name));
  }
  ::closedir(d);
  for (const std::string& path : found) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0) {
      continue;
    }
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
}

// Removes `path` only when it is a scratch directory as the installer makes them:
// /tmp/<pid> of no running process and not this run's, a directory (not a link)
// of this user, closed to group and others. Anything else is left alone.
void removeScratch(const std::string& path) {
  constexpr std::string_view kPrefix = "/tmp/";
  if (path.size() <= kPrefix.size() || path.size() > kPrefix.size() + 10 ||
      path.compare(0, kPrefix.size(), kPrefix) != 0) {
    return;
  }
  long pid = 0;
  for (char c : std::string_view(path).substr(kPrefix.size())) {
    if (c < '0' || c > '9') return;
    pid = pid * 10 + (c - '0');
  }
  if (pid <= 0 || pid > 0x7fffffff || path == pathtool::TmpPath()) return;
  if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) return;  // its process may still use it
  removeStaleScratches(path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    return;
  }
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // links inside are removed, never followed
}

}  // namespace

long long NextSequence(const std::string& dir) {
  long long last = 0;
  for (const std::string& name : ListRecords(dir).first) last = std::max(last, factsOf(dir + "/" + name).sequence);
  return last + 1;
}

Error PruneRecords(const std::string& dir, std::size_t keep, const std::string& own) {
  auto [byName, err] = ListRecords(dir);
  if (err) return err;
  struct Entry {
    std::string name;
    RecordFacts facts;
  };
  std::vector<Entry> records;
  for (std::string& n : byName) records.push_back({n, factsOf(dir + "/" + n)});
  // Newest first by sequence; records without one (older than any with one) by name.
  std::stable_sort(records.begin(), records.end(),
                   [](const Entry& a, const Entry& b) { return a.facts.sequence > b.facts.sequence; });
  const std::string ownName = own.empty() ? std::string() : own + ".json";
  std::vector<std::string> names;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i < keep || records[i].name == ownName) {
      names.push_back(records[i].name);
      continue;
    }
    const std::string path = dir + "/" + records[i].name;
    const std::string& scratch = records[i].facts.scratch;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Errorf("%s: %s", path, filetool::ErrnoText(errno));
    // The transcript goes with its record: "<id>.json" -> "<id>.log".
    const std::string transcript = path.substr(0, path.size() - 5) + kTranscriptSuffix;
    if (::unlink(transcript.c_str()) != 0 && errno != ENOENT) {
      return Errorf("%s: %s", transcript, filetool::ErrnoText(errno));
    }
    if (!scratch.empty()) removeScratch(scratch);
  }
  if (keep == 0 || names.size() < keep) return {};
  // A run killed before it wrote its record left a transcript alone: once it is
  // older than every record kept, it goes too. The running run's own stays.
  const std::string& oldestName = *std::min_element(names.begin(), names.end());
  const std::string oldestKept = oldestName.substr(0, oldestName.size() - 5);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return {};
  std::vector<std::string> orphans;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (!isRunFileName(n, kTranscriptSuffix)) continue;
    const std::string id(n.substr(0, n.size() - std::string_view(kTranscriptSuffix).size()));
    if (id < oldestKept && id != own) orphans.push_back(dir + "/" + std::string(n));
  }
  ::closedir(d);
  for (const std::string& path : orphans) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Errorf("%s: %s", path, filetool::ErrnoText(errno));
  }
  return {};
}

Error PrepareRecordDir(const std::string& dir) {
  if (dir.empty()) return Error("run records: the program's directory is unknown");
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Errorf("run records: %s: %s", dir, filetool::ErrnoText(errno));
  }
  return checkRecordDir(dir);
}

Error WriteRecord(const std::string& dir, const RunData& run, std::size_t keep) {
  if (Error err = PrepareRecordDir(dir)) return err;
  const std::string final = dir + "/" + run.id + ".json";
  const std::string temp = dir + "/." + run.id + ".json.tmp";
  RunData sealed = run;
  sealed.sequence = NextSequence(dir);
  if (!run.configValues.empty()) {
    auto [key, kerr] = DigestKey(dir);
    if (kerr) return kerr;
    sealed.config = ValueDigests(run.configValues, run.salt, key);
    sealed.digestScheme = kHmacScheme;
    sealed.configValues.clear();
  }
  const std::string text = RecordJson(sealed);
  {
    filetool::File f(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!f.valid()) return Errorf("%s: %s", temp, filetool::ErrnoText(errno));
    Error werr = ::fchmod(f.fd(), 0600) != 0 ? Errorf("%s: %s", temp, filetool::ErrnoText(errno))
                                              : filetool::WriteAll(f.fd(), text, temp);
    if (!werr && ::fsync(f.fd()) != 0) werr = Errorf("%s: %s", temp, filetool::ErrnoText(errno));
    Error cerr = f.Close();
    if (werr || cerr) {
      ::unlink(temp.c_str());
      return werr ? werr : cerr;
    }
  }
  if (::rename(temp.c_str(), final.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return Errorf("%s: %s", final, filetool::ErrnoText(e));
  }
  return PruneRecords(dir, keep, run.id);
}

std::string RecordDir() {
  const std::string base = pathtool::Abs();
  return base.empty() ? std::string() : base + "/logs/runs";
}

}  // namespace orvex::manager
