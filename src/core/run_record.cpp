#include "core/run_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <functional>
#include <tuple>
#include <nlohmann/json.hpp>

#include "core/config_keys.h"
#include "host/exit.h"
#include "host/filetool.h"
#include "host/output.h"
#include "host/pathtool.h"
#include "host/quoting.h"
#include "host/secrets.h"
#include "host/sha256.h"
#include "host/strings.h"

namespace orvex::manager {
namespace {

using nlohmann::json;

constexpr std::string_view kMask = "******";
// A record is a few kilobytes; anything far larger is not one of ours.
constexpr off_t kMaxRecordBytes = 4 << 20;

std::string hex(const unsigned char* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// "<UTC time>-<pid>.json" with the time as RunId writes it.
bool isRecordName(std::string_view n) {
  constexpr std::string_view ext = ".json";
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

Error checkRecordDirForReading(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};  // no records: nothing to trust or refuse
    return Errorf("run records: %s: %s", dir, filetool::ErrnoText(errno));
  }
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return Errorf("run records: %s is not a directory", dir);
  if (Error err = checkOwnedAsWritten(dir, st)) return Errorf("run records: %s", err);
  return {};
}

std::pair<std::string, Error> readRecordFile(const std::string& path) {
  filetool::FileText r = filetool::ReadRegular(path, kMaxRecordBytes, O_RDONLY | O_NOFOLLOW);
  if (r.notRegular) return {{}, Errorf("%s: not a regular file", path)};
  if (r.errnum != 0) return {{}, Errorf("%s: %s", path, r.Reason())};
  if (Error err = checkOwnedAsWritten(path, r.st)) return {{}, err};
  if (r.tooLarge) return {{}, Errorf("%s: too large for a run record", path)};
  return {std::move(r.text), {}};
}

std::string secretFlag(std::string_view arg) {
  // "--name" or "--name=value": the name when it is a secret key's flag.
  if (arg.size() < 3 || arg.substr(0, 2) != "--") return {};
  std::string_view name = arg.substr(2, arg.find('=') == std::string_view::npos ? std::string_view::npos
                                                                                 : arg.find('=') - 2);
  for (const taskrunner::KeyRow& row : taskrunner::KnownKeys()) {
    if (row.secret && ostool::AsciiLower(row.name) == name) return std::string(name);
  }
  return {};
}

Outcome outcomeFromText(std::string_view t, bool& ok) {
  ok = true;
  for (Outcome o : {Outcome::NotRun, Outcome::Installed, Outcome::Planned, Outcome::Skipped, Outcome::Failed,
                    Outcome::FailedNotFatal, Outcome::Running}) {
    if (OutcomeText(o) == t) return o;
  }
  ok = false;
  return Outcome::NotRun;
}

}  // namespace

std::string_view OutcomeText(Outcome o) {
  switch (o) {
    case Outcome::NotRun: return "not run";
    case Outcome::Running: return "running";
    case Outcome::Installed: return "installed";
    case Outcome::Planned: return "planned";
    case Outcome::Skipped: return "skipped";
    case Outcome::Failed: return "failed";
    case Outcome::FailedNotFatal: return "failed (not fatal)";
  }
  return "not run";
}

// The UTC time in `format` (strftime), then its milliseconds and "Z".
std::string utcMillis(WallClock::time_point t, const char* format) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm {};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return fmt::format("{}.{:03d}Z", buf, static_cast<int>(ms % 1000));
}

std::string RunId(WallClock::time_point t, long pid) { return fmt::format("{}-{}", utcMillis(t, "%Y%m%dT%H%M%S"), pid); }

std::string IsoUtc(WallClock::time_point t) { return utcMillis(t, "%Y-%m-%dT%H:%M:%S"); }

std::string FormatDuration(SteadyClock::duration d) {
  const long long tenths = std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 100;
  const long long secs = tenths / 10;
  const int frac = static_cast<int>(tenths % 10);
  if (secs < 60) return fmt::format("{}.{}s", secs, frac);
  if (secs < 3600) return fmt::format("{}m{:02d}.{}s", secs / 60, static_cast<int>(secs % 60), frac);
  return fmt::format("{}h{:02d}m{:02d}.{}s", secs / 3600, static_cast<int>(secs / 60 % 60),
                     static_cast<int>(secs % 60), frac);
}

std::string NewSalt() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof bytes) {
    // No kernel randomness: the clocks still make a salt no other run shares.
    const auto a = WallClock::now().time_since_epoch().count();
    const auto b = SteadyClock::now().time_since_epoch().count();
    return ostool::Sha256Hex(fmt::format("{}:{}:{}", a, b, ::getpid())).substr(0, 32);
  }
  return hex(bytes, sizeof bytes);
}

std::map<std::string, std::string> ValueDigests(const std::map<std::string, std::string>& values,
                                                const std::string& salt, std::string_view hostKey) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : values) {
    std::string message = salt;
    message += '\0';
    message += name;
    message += '\0';
    message += value;
    out[name] = hostKey.empty() ? ostool::Sha256Hex(message) : ostool::HmacSha256Hex(hostKey, message);
  }
  return out;
}

namespace {
std::map<std::string, std::string> configValues(const taskrunner::Config& cfg) {
  std::map<std::string, std::string> values;
  for (const taskrunner::KeyRow& row : taskrunner::KnownKeys()) values[row.name] = cfg.Get(row.name);
  return values;
}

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

std::map<std::string, std::string> ConfigDigests(const taskrunner::Config& cfg, const std::string& salt,
                                                 std::string_view hostKey) {
  return ValueDigests(configValues(cfg), salt, hostKey);
}

std::vector<std::string> ChangedKeys(const std::map<std::string, std::string>& before,
                                     const std::map<std::string, std::string>& now) {
  std::vector<std::string> changed;
  for (const auto& [key, digest] : now) {
    auto it = before.find(key);
    if (it == before.end() || it->second != digest) changed.push_back(key);
  }
  for (const auto& [key, digest] : before) {
    if (!now.count(key)) changed.push_back(key);
  }
  std::sort(changed.begin(), changed.end());
  return changed;
}

std::string MaskedCommandLine(const std::vector<std::string>& argv) {
  std::string out;
  bool maskNext = false;
  for (const std::string& arg : argv) {
    std::string shown;
    if (maskNext) {
      shown = std::string(kMask);
      maskNext = false;
    } else if (std::string flag = secretFlag(arg); !flag.empty()) {
      if (arg.find('=') == std::string::npos) {
        shown = arg;
        maskNext = true;
      } else {
        shown = "--" + flag + "=" + std::string(kMask);
      }
    } else {
      shown = ostool::ShellQuote(arg);
      if (arg.empty()) shown = "''";
    }
    if (!out.empty()) out += ' ';
    out += shown;
  }
  return out;
}

std::vector<SummaryLine> Summary(const RunData& run) {
  std::vector<SummaryLine> lines;
  lines.push_back({false, "Run summary:"});
  std::size_t nameWidth = 0, outcomeWidth = 0;
  for (const Step& s : run.steps) {
    nameWidth = std::max(nameWidth, 2 * static_cast<std::size_t>(s.depth) + s.name.size());
    outcomeWidth = std::max(outcomeWidth, OutcomeText(s.outcome).size());
  }
  std::map<Outcome, int> counts;
  std::vector<std::string> nonFatal;
  for (const Step& s : run.steps) {
    std::string name = std::string(2 * static_cast<std::size_t>(s.depth), ' ') + s.name;
    const bool timed = s.start && s.installedBy.empty();
    std::string text = fmt::format("  {:<{}}  {:<{}}  {:>8}", name, nameWidth, OutcomeText(s.outcome),
                                   outcomeWidth, timed ? FormatDuration(s.duration) : "-");
    if (!s.installedBy.empty()) text += "  (by the run of " + s.installedBy + ")";
    lines.push_back({false, text});
    ++counts[s.outcome];
    if (s.outcome == Outcome::FailedNotFatal) nonFatal.push_back(s.name);
  }
  std::string totals = fmt::format("{} step{}", run.steps.size(), run.steps.size() == 1 ? "" : "s");
  std::string sep = ": ";
  for (Outcome o : {Outcome::Installed, Outcome::Planned, Outcome::Skipped, Outcome::Failed,
                    Outcome::FailedNotFatal, Outcome::NotRun}) {
    if (counts[o] == 0) continue;
    totals += fmt::format("{}{} {}", sep, counts[o], OutcomeText(o));
    sep = ", ";
  }
  totals += "; whole run " + FormatDuration(run.total);
  lines.push_back({false, totals});
  if (run.exitStatus == 0 && !nonFatal.empty()) {
    std::string names;
    for (const std::string& n : nonFatal) names += (names.empty() ? "" : ", ") + n;
    lines.push_back({true, Sprintf("installed with %d non-fatal failures: %s", static_cast<int>(nonFatal.size()),
                                   names)});
  }
  return lines;
}

std::string RecordJson(const RunData& run) {
  // Fields in the order a reader meets them: what ran, how, then how it went.
  using ojson = nlohmann::ordered_json;
  ojson steps = ojson::array();
  for (const Step& s : run.steps) {
    steps.push_back({
        {"name", s.name},
        {"parent", s.parent.empty() ? ojson(nullptr) : ojson(s.parent)},
        {"outcome", std::string(OutcomeText(s.outcome))},
        {"message", s.message},
        {"start", s.start ? ojson(IsoUtc(*s.start)) : ojson(nullptr)},
        {"duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(s.duration).count()},
    });
  }
  ojson digests = ojson::object();
  for (const auto& [k, v] : run.config) digests[k] = v;
  ojson j = {
      {"version", ORVEX_VERSION},
      {"command", run.command},
      {"identity", run.identity},
      {"dry_run", run.dryRun},
      {"skip_check", run.skipCheck},
      {"tasks", run.tasks},
      {"config", run.digestScheme.empty()
                     ? ojson{{"salt", run.salt}, {"digests", digests}}
                     : ojson{{"salt", run.salt}, {"scheme", run.digestScheme}, {"digests", digests}}},
      {"steps", steps},
      {"exit_status", run.exitStatus},
      {"scratch", run.scratch},
      {"resumed_from", run.resumedFrom.empty() ? ojson(nullptr) : ojson(run.resumedFrom)},
      {"duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(run.total).count()},
  };
  // Replacement of invalid UTF-8 keeps a stray byte in an error text from losing the record.
  return j.dump(2, ' ', false, ojson::error_handler_t::replace) + "\n";
}

std::pair<RunData, Error> ParseRecord(std::string_view text) {
  RunData run;
  json j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {run, Error("not a JSON object")};
  auto str = [&](const json& o, const char* key, std::string& out) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!str(j, "identity", run.identity)) return {run, Error("no identity")};
  if (auto it = j.find("dry_run"); it != j.end() && it->is_boolean()) run.dryRun = it->get<bool>();
  if (auto it = j.find("skip_check"); it != j.end() && it->is_boolean()) run.skipCheck = it->get<bool>();
  if (auto it = j.find("resumed_from"); it != j.end() && it->is_string()) run.resumedFrom = it->get<std::string>();
  auto status = j.find("exit_status");
  if (status == j.end() || !status->is_number_integer()) return {run, Error("no exit_status")};
  run.exitStatus = status->get<int>();
  auto cfg = j.find("config");
  if (cfg == j.end() || !cfg->is_object() || !str(*cfg, "salt", run.salt)) return {run, Error("no config salt")};
  if (cfg->contains("scheme")) {
    if (!str(*cfg, "scheme", run.digestScheme) || run.digestScheme != kHmacScheme) {
      return {run, Error("unknown config digest scheme")};
    }
  }
  auto digests = cfg->find("digests");
  if (digests == cfg->end() || !digests->is_object()) return {run, Error("no config digests")};
  for (const auto& [k, v] : digests->items()) {
    if (!v.is_string()) return {run, Errorf("config digest of %s is not text", k)};
    run.config[k] = v.get<std::string>();
  }
  auto steps = j.find("steps");
  if (steps == j.end() || !steps->is_array()) return {run, Error("no steps")};
  for (const json& s : *steps) {
    Step step;
    std::string outcome;
    if (!s.is_object() || !str(s, "name", step.name) || !str(s, "outcome", outcome)) {
      return {run, Error("a step without name or outcome")};
    }
    if (auto p = s.find("parent"); p != s.end() && p->is_string()) step.parent = p->get<std::string>();
    str(s, "message", step.message);
    bool ok = false;
    step.outcome = outcomeFromText(outcome, ok);
    if (!ok) return {run, Errorf("unknown outcome \"%s\"", outcome)};
    run.steps.push_back(std::move(step));
  }
  return {run, {}};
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

// The scratch directory a record names, empty when it names none or cannot be
// trusted (a record another user could have written).
std::string scratchOf(const std::string& path) {
  auto [text, err] = readRecordFile(path);
  if (err) return {};
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {};
  auto it = j.find("scratch");
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Removes `path` only when it is a scratch directory as the installer makes them:
// /tmp/<pid> of no running process and not this run's, a directory (not a link)
// of this user, closed to group and others. Anything else is left alone.
void removeScratch(const std::string& path) {
  constexpr std::string_view prefix = "/tmp/";
  if (path.size() <= prefix.size() || path.size() > prefix.size() + 10 || path.compare(0, prefix.size(), prefix) != 0) {
    return;
  }
  long pid = 0;
  for (char c : std::string_view(path).substr(prefix.size())) {
    if (c < '0' || c > '9') return;
    pid = pid * 10 + (c - '0');
  }
  if (pid <= 0 || pid > 0x7fffffff || path == pathtool::TmpPath()) return;
  if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) return;  // its process may still use it
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    return;
  }
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // links inside are removed, never followed
}

}  // namespace

Error PruneRecords(const std::string& dir, std::size_t keep) {
  auto [names, err] = ListRecords(dir);
  if (err) return err;
  for (std::size_t i = keep; i < names.size(); ++i) {
    const std::string path = dir + "/" + names[i];
    const std::string scratch = scratchOf(path);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Errorf("%s: %s", path, filetool::ErrnoText(errno));
    if (!scratch.empty()) removeScratch(scratch);
  }
  return {};
}

Error WriteRecord(const std::string& dir, const RunData& run, std::size_t keep) {
  if (dir.empty()) return Error("run records: the program's directory is unknown");
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Errorf("run records: %s: %s", dir, filetool::ErrnoText(errno));
  }
  if (Error err = checkRecordDir(dir)) return err;
  const std::string final = dir + "/" + run.id + ".json";
  const std::string temp = dir + "/." + run.id + ".json.tmp";
  RunData sealed = run;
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
  return PruneRecords(dir, keep);
}

std::string RecordDir() {
  const std::string base = pathtool::Abs();
  return base.empty() ? std::string() : base + "/logs/runs";
}

// ---------------------------------------------------------------------------

RunRecorder::RunRecorder() : steady0_(SteadyClock::now()), wall0_(WallClock::now()) {}

void RunRecorder::Start(const std::vector<std::string>& argv, std::string identity, bool dryRun, bool skipCheck) {
  std::lock_guard lock(mu_);
  started_ = true;
  // Every time of the run comes from the monotonic clock, placed on the wall
  // clock once, here.
  steady0_ = SteadyClock::now();
  wall0_ = WallClock::now();
  run_.id = RunId(wall0_, static_cast<long>(::getpid()));
  run_.identity = std::move(identity);
  run_.dryRun = dryRun;
  run_.skipCheck = skipCheck;
  argv_ = argv;
  run_.command = MaskedCommandLine(argv);
  run_.scratch = pathtool::TmpPath();
}

bool RunRecorder::Started() const {
  std::lock_guard lock(mu_);
  return started_ && !done_;
}

void RunRecorder::CaptureConfig(const taskrunner::Config& cfg) {
  std::lock_guard lock(mu_);
  if (haveConfig_ || done_) return;
  haveConfig_ = true;
  if (run_.salt.empty()) run_.salt = NewSalt();
  // Digested under the host's key when the record is written.
  run_.configValues = configValues(cfg);
  for (const taskrunner::KeyRow& row : taskrunner::KnownKeys()) {
    if (!row.secret) continue;
    if (std::string v = cfg.Get(row.name); !v.empty()) secrets_.push_back(std::move(v));
  }
  // Longer first, so that a secret holding another is masked whole.
  std::sort(secrets_.begin(), secrets_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

void RunRecorder::SetTasks(const std::vector<std::string>& tasks) {
  std::lock_guard lock(mu_);
  if (haveTasks_ || done_) return;
  haveTasks_ = true;
  run_.tasks = tasks;
}

int RunRecorder::owner(const std::string& parent) const {
  if (parent.empty()) return -1;
  int fallback = -1;
  for (int i = static_cast<int>(run_.steps.size()) - 1; i >= 0; --i) {
    const Step& s = run_.steps[static_cast<std::size_t>(i)];
    if (s.outcome != Outcome::Running) continue;
    if (s.name == parent) return i;
    if (fallback < 0) fallback = i;
  }
  return fallback;
}

std::size_t RunRecorder::Add(const std::string& name, const std::string& parent) {
  std::lock_guard lock(mu_);
  Step s;
  s.name = name;
  s.parent = parent;
  s.up = owner(parent);
  run_.steps.push_back(std::move(s));
  return run_.steps.size() - 1;
}

void RunRecorder::Open(std::size_t i) {
  std::lock_guard lock(mu_);
  if (done_ || i >= run_.steps.size()) return;
  Step& s = run_.steps[i];
  s.outcome = Outcome::Running;
  s.began = SteadyClock::now();
  s.start = wall0_ + std::chrono::duration_cast<WallClock::duration>(s.began - steady0_);
}

void RunRecorder::Pend(std::size_t i) {
  std::lock_guard lock(mu_);
  if (done_ || i >= run_.steps.size()) return;
  Step& s = run_.steps[i];
  s.outcome = Outcome::NotRun;
  s.start.reset();
  s.duration = {};
}

void RunRecorder::Close(std::size_t i, Outcome outcome, std::string message) {
  std::lock_guard lock(mu_);
  if (done_ || i >= run_.steps.size()) return;
  Step& s = run_.steps[i];
  s.outcome = outcome;
  s.message = mask(std::move(message));
  if (s.start) s.duration = SteadyClock::now() - s.began;
}

void RunRecorder::MarkRun(std::size_t i) {
  std::lock_guard lock(mu_);
  if (done_ || i >= run_.steps.size()) return;
  run_.steps[i].ran = true;
}

void RunRecorder::AddNonFatal(const std::string& name, const std::string& message) {
  std::lock_guard lock(mu_);
  if (done_) return;
  Step s;
  s.name = name;
  for (int i = static_cast<int>(run_.steps.size()) - 1; i >= 0; --i) {
    if (run_.steps[static_cast<std::size_t>(i)].outcome == Outcome::Running) {
      s.parent = run_.steps[static_cast<std::size_t>(i)].name;
      s.up = i;
      break;
    }
  }
  s.outcome = Outcome::FailedNotFatal;
  s.message = mask(message);
  s.began = SteadyClock::now();
  s.start = wall0_ + std::chrono::duration_cast<WallClock::duration>(s.began - steady0_);
  run_.steps.push_back(std::move(s));
}

std::optional<std::string> RunRecorder::InstalledBefore(const std::string& name, const std::string& parent) const {
  std::lock_guard lock(mu_);
  if (resumable_.count({parent, name})) return run_.resumedFrom;
  return std::nullopt;
}

void RunRecorder::AddResumed(const std::string& name, const std::string& parent, const std::string& id) {
  std::lock_guard lock(mu_);
  if (done_) return;
  Step s;
  s.name = name;
  s.parent = parent;
  s.up = owner(parent);
  // Recorded as installed, so that resuming this run skips it as well.
  s.outcome = Outcome::Installed;
  s.message = "installed by the run of " + id;
  s.installedBy = id;
  s.start = wall0_ + std::chrono::duration_cast<WallClock::duration>(SteadyClock::now() - steady0_);
  run_.steps.push_back(std::move(s));
}

Error RunRecorder::PrepareResume(taskrunner::Config& cfg, const std::string& dir) {
  std::string identity;
  bool dryRun = false;
  {
    std::lock_guard lock(mu_);
    identity = run_.identity;
    dryRun = run_.dryRun;
  }
  const std::string what = dryRun ? identity + " --dry-run" : identity;
  if (Error err = checkRecordDirForReading(dir)) return Errorf("cannot resume: %s", err);
  auto [names, err] = ListRecords(dir);
  if (err) return err;
  for (const std::string& name : names) {
    auto [text, rerr] = readRecordFile(dir + "/" + name);
    if (rerr) return Errorf("cannot resume: %s", rerr);
    auto [old, perr] = ParseRecord(text);
    if (perr) return Errorf("cannot resume: run record %s: %s", name, perr);
    if (old.identity != identity || old.dryRun != dryRun) continue;

    const std::string id = name.substr(0, name.size() - 5);
    if (old.exitStatus == 0) {
      return Errorf("nothing to resume: the last run of %s (%s) succeeded", what, id);
    }
    std::string hostKey;
    if (old.digestScheme == kHmacScheme) {
      Error kerr;
      std::tie(hostKey, kerr) = DigestKey(dir);
      if (kerr) return Errorf("cannot resume: %s", kerr);
    }
    std::vector<std::string> changed = ChangedKeys(old.config, ConfigDigests(cfg, old.salt, hostKey));
    if (!changed.empty()) {
      std::string keys;
      for (const std::string& k : changed) keys += (keys.empty() ? "" : ", ") + k;
      return Errorf("cannot resume the run of %s: configuration changed since: %s", id, keys);
    }
    std::lock_guard lock(mu_);
    run_.resumedFrom = id;
    for (const Step& s : old.steps) {
      if (s.outcome == Outcome::Installed) resumable_.insert({s.parent, s.name});
    }
    return {};
  }
  return Errorf("nothing to resume: no run of %s is recorded", what);
}

void RunRecorder::Discard() {
  std::lock_guard lock(mu_);
  done_ = true;
}

std::optional<RunData> RunRecorder::Finish(int status) {
  std::lock_guard lock(mu_);
  if (!started_ || done_) return std::nullopt;
  done_ = true;
  const SteadyClock::time_point now = SteadyClock::now();
  const std::string why = status > 128 ? Sprintf("interrupted by signal %d", status - 128)
                                       : Sprintf("the run ended with exit status %d while this step ran", status);
  for (Step& s : run_.steps) {
    if (s.outcome != Outcome::Running) continue;
    s.outcome = Outcome::Failed;
    s.message = why;
    s.duration = now - s.began;
  }
  run_.exitStatus = status;
  run_.total = now - steady0_;
  // Steps were kept in the order they were added; the record lists each task's
  // components right after it, in their own order.
  RunData out = run_;
  out.steps.clear();
  std::vector<std::vector<std::size_t>> children(run_.steps.size());
  std::vector<std::size_t> roots;
  for (std::size_t i = 0; i < run_.steps.size(); ++i) {
    const int up = run_.steps[i].up;
    (up < 0 ? roots : children[static_cast<std::size_t>(up)]).push_back(i);
  }
  std::function<void(std::size_t, int)> visit = [&](std::size_t i, int depth) {
    out.steps.push_back(run_.steps[i]);
    out.steps.back().depth = depth;
    for (std::size_t c : children[i]) visit(c, depth + 1);
  };
  for (std::size_t r : roots) visit(r, 0);
  return out;
}

std::vector<std::string> RunRecorder::Argv() const {
  std::lock_guard lock(mu_);
  return argv_;
}

std::string RunRecorder::mask(std::string text) const {
  // One pass over every form of every secret: replaced one at a time, two
  // overlapping secrets left a part of the second behind.
  std::vector<std::string> forms;
  for (const std::string& secret : secrets_) {
    forms.push_back(secret);
    forms.push_back(ostool::ShellQuote(secret));
  }
  return ostool::Masked(text, forms);
}

// ---------------------------------------------------------------------------

RunRecorder& Recorder() {
  static auto* r = new RunRecorder;  // read by the exit step, which may run late
  return *r;
}

void StartRun(const std::vector<std::string>& argv, const std::string& identity, bool dryRun, bool skipCheck) {
  static std::once_flag registered;
  Recorder().Start(argv, identity, dryRun, skipCheck);
  std::call_once(registered, [] { ostool::AtExit([](int status) { EndRun(Recorder(), status, RecordDir()); }); });
}

Error PrepareResume(taskrunner::Config& cfg) {
  RunRecorder& rec = Recorder();
  Error err = rec.PrepareResume(cfg, RecordDir());
  if (err) {
    rec.Discard();
    return err;
  }
  rec.CaptureConfig(cfg);
  return {};
}

void RecordNonFatal(std::string_view component, const Error& err) {
  Recorder().AddNonFatal(std::string(component), err.message());
}

void EndRun(RunRecorder& rec, int status, const std::string& dir) {
  std::optional<RunData> run = rec.Finish(status);
  if (!run) return;
  Error werr = WriteRecord(dir, *run);
  if (!run->steps.empty()) {
    for (const SummaryLine& line : Summary(*run)) {
      if (line.warning) {
        output::Warnf("%s\n", line.text);
      } else {
        output::Infof("%s\n", line.text);
      }
    }
  }
  if (werr) output::Warnln("run record not written: ", werr);
  // A run that failed before any step's run began has nothing to resume.
  const bool ran = std::any_of(run->steps.begin(), run->steps.end(), [](const Step& s) { return s.ran; });
  if (status != 0 && !werr && ran) {
    std::vector<std::string> argv = rec.Argv();
    if (std::find(argv.begin(), argv.end(), "--resume") == argv.end()) argv.push_back("--resume");
    output::Infof("resume with: %s\n", MaskedCommandLine(argv));
  }
}

}  // namespace orvex::manager
