/*
 * Compares a package directory with its SHA256SUMS list and collects every difference as a finding
 * instead of stopping at the first. A run reads the list, checks or notes its signature, parses it
 * and hashes the listed files, then walks the directory tree. The set of listed names passes from
 * the parsing step to the walk; it is absent when the list is missing or unusable, and the walk
 * then reports only links that leave the package. Scope and the installer-written names narrow
 * what is hashed and reported.
 */
#include "cmd/integrity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "core/taskrunner.h"
#include "host/ed25519.h"
#include "host/file_hash.h"
#include "host/filetool.h"
#include "host/pathtool.h"
#include "host/strings.h"

namespace orvex::cmd {
namespace {

namespace fs = std::filesystem;

// "<64 hex digits> <' ' or '*'><path>", the form sha256sum writes; a leading
// backslash marks a path with "\\n" and "\\\\" escapes.
std::optional<std::pair<std::string, std::string>> parseSumLine(std::string_view line) {
  const bool escaped = !line.empty() && line[0] == '\\';
  if (escaped) line.remove_prefix(1);
  // The shortest accepted line has 67 characters: 64 digits, a space, the mode character and one
  // character of path. The length is tested first, so the fixed indexes are read only when they
  // exist.
  if (line.size() < 67 || line[64] != ' ' || (line[65] != ' ' && line[65] != '*')) return std::nullopt;
  // Digits in either case are accepted; the digest is kept in lower case because it is later
  // compared as plain text.
  std::string hex = ostool::AsciiLower(line.substr(0, 64));
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  std::string_view raw = line.substr(66);
  std::string name;
  for (size_t i = 0; i < raw.size(); ++i) {
    // Only a marked line gives backslashes a meaning: "n" after one becomes a newline and any
    // other character stands for itself. A lone backslash at the very end has nothing to escape
    // and is kept.
    if (escaped && raw[i] == '\\' && i + 1 < raw.size()) {
      name += raw[i + 1] == 'n' ? '\n' : raw[i + 1];
      ++i;
    } else {
      name += raw[i];
    }
  }
  // "./lib/a" is stored as "lib/a", the form the directory walk yields; otherwise the same file
  // would also be reported as not listed.
  if (name.rfind("./", 0) == 0) name.erase(0, 2);
  return std::pair{hex, name};
}

// Judges the text alone and touches no file. ".." counts only as a whole path component: "a/../b"
// is refused although it would resolve inside, while "..a" passes. An empty name, which a listed
// "./" turns into, is refused as well.
bool outsidePackage(const std::string& name) {
  return name.empty() || name[0] == '/' || name == ".." || name.rfind("../", 0) == 0 ||
         name.find("/../") != std::string::npos || (name.size() >= 3 && name.compare(name.size() - 3, 3, "/..") == 0);
}

// Divides by 1024 until the value is below 1024 or the unit is TiB: 512 gives "512 B", 1536 gives
// "1.5 KiB".
std::string humanBytes(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (bytes >= 1024 && u < 4) {
    bytes /= 1024;
    ++u;
  }
  return u == 0 ? Sprintf("%.0f %s", bytes, units[u]) : Sprintf("%.1f %s", bytes, units[u]);
}

// One line on standard error, a terminal, redrawn at most ten times a second
// once hashing has taken more than a second, and wiped at the end.
class ProgressLine {
 public:
  explicit ProgressLine(bool on) : on_(on && ::isatty(STDERR_FILENO) == 1) {}
  // Wipes the line also when an exception skips the explicit `clear`; after that call it does
  // nothing, because `drawn_` is false.
  ~ProgressLine() { clear(); }

  void update(std::uint64_t done, std::uint64_t total) {
    if (!on_) return;
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    // Past this test `elapsed` is at least 1.0, so the rate below never divides by zero.
    if (elapsed < 1.0 || (drawn_ && now - last_ < std::chrono::milliseconds(100))) return;
    last_ = now;
    const double rate = static_cast<double>(done) / elapsed;
    std::string line = Sprintf("SHA256SUMS: %s of %s hashed, %s/s", humanBytes(static_cast<double>(done)),
                               humanBytes(static_cast<double>(total)), humanBytes(rate));
    // `total > done` keeps the unsigned subtraction from wrapping. With 300 of 900 MiB done after
    // 3 s, the rate is 100 MiB/s and 6 s are left.
    if (rate > 0 && total > done) line += Sprintf(", %.0f s left", static_cast<double>(total - done) / rate);
    // The carriage return goes back to the first column and the escape sequence erases the rest,
    // so a shorter line leaves no tail of a longer one.
    write("\r" + line + "\033[K");
    drawn_ = true;
  }

  void clear() {
    if (!drawn_) return;
    write("\r\033[K");
    drawn_ = false;
  }

 private:
  static void write(const std::string& s) { (void)filetool::WriteAll(STDERR_FILENO, s, "stderr"); }

  bool on_;
  bool drawn_ = false;
  // Time counts from construction, so the object has to be created right before hashing starts for
  // the rate to be true.
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_{};
};

// State of a single check. The options are held by reference and must outlive the object; `run`
// moves the result out, so an instance serves one call.
class IntegrityChecker {
 public:
  explicit IntegrityChecker(const IntegrityOptions& opts) : opts_(opts) {}

  IntegrityResult run() {
    const std::string sumsPath = opts_.root + "/SHA256SUMS";
    filetool::FileText sums = filetool::ReadRegular(sumsPath, kMaxSumsBytes);
    // What the list names, once it could be read as a list at all: a list that
    // is unusable would make every file "not listed".
    std::optional<std::set<std::string>> listed;
    // A missing list is only a warning by itself. With a key it is a failure too, because the
    // requested signature check cannot take place.
    if (sums.missing()) {
      add("warn", "", "no SHA256SUMS: the package's integrity was not verified");
      if (!opts_.key.empty()) add("fail", "SHA256SUMS", "missing: there is nothing to verify with " + opts_.key);
    } else {
      result_.looked.insert(sumsPath);
      if (sums.tooLarge) {
        add("fail", "SHA256SUMS", Sprintf("is %lld bytes, over the limit of %lld bytes (16 MiB): not read",
                                          sums.size, static_cast<long long>(kMaxSumsBytes)));
      } else if (!sums.ok()) {
        add("fail", "SHA256SUMS", "cannot be read: " + sums.Reason());
      } else {
        // A failed signature check does not stop the run: the list is still parsed and hashed, so
        // both kinds of findings appear together. Both steps work on the same text in memory, so
        // the list cannot change between them.
        if (!opts_.key.empty()) checkSignature(sums.text);
        else noteSignature();
        listed = checkSums(sums.text);
      }
    }
    walk(listed);
    return std::move(result_);
  }

 private:
  void add(const char* level, const std::string& file, const std::string& message, int line = 0) {
    result_.findings.push_back({level, "", "integrity", file, line, message});
  }

  bool scoped(const std::string& name) const { return !opts_.scope || opts_.scope->count(name) > 0; }

  // A directory that holds a scoped file.
  bool holdsScoped(const std::string& name) const {
    if (!opts_.scope) return true;
    // The set is ordered, so the first entry not below "name/" starts with it if any entry does.
    // With "charts/a.yaml" in scope, "charts" matches but "chart" does not, as the slash is part
    // of the comparison.
    auto it = opts_.scope->lower_bound(name + "/");
    return it != opts_.scope->end() && it->compare(0, name.size() + 1, name + "/") == 0;
  }

  // Parses the whole list first, then hashes all kept entries in one batch. Returns the names for
  // the walk, or nothing when no line gave a name.
  std::optional<std::set<std::string>> checkSums(const std::string& text) {
    std::set<std::string> listed;
    if (text.empty()) {
      add("fail", "SHA256SUMS", "is empty: it lists no file");
      return std::nullopt;
    }
    if (text.find('\0') != std::string::npos) {
      add("fail", "SHA256SUMS", "is not a checksum list (it holds NUL bytes)");
      return std::nullopt;
    }
    struct Entry {
      std::string want;
      std::string name;
    };
    std::vector<Entry> entries;
    bool badLine = false;
    size_t lineNo = 0;
    std::string_view rest = text;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      ++lineNo;
      if (line.empty()) continue;
      std::optional<std::pair<std::string, std::string>> parsed = parseSumLine(line);
      // A malformed line is reported with its number and parsing goes on, so one damaged line does
      // not hide the results of the others.
      if (!parsed) {
        badLine = true;
        add("fail", "SHA256SUMS", "not a checksum line", static_cast<int>(lineNo));
        continue;
      }
      auto& [want, name] = *parsed;
      // Must come before the filters: a name that is out of scope or installer-written still
      // counts as listed, and a scope that matches nothing does not make the list look empty. The
      // name is also moved away further down.
      listed.insert(name);
      // The installer rewrites these itself; a digest of them says nothing.
      if (opts_.written.count(name) || !scoped(name)) continue;
      if (outsidePackage(name)) {
        add("fail", "SHA256SUMS", Sprintf("\"%s\" lies outside the package", name), static_cast<int>(lineNo));
        continue;
      }
      entries.push_back({std::move(want), std::move(name)});
    }
    // `badLine` keeps a list of malformed lines from being called empty on top, since each of them
    // already has its finding.
    const bool usable = !listed.empty();
    if (!usable && !badLine) add("fail", "SHA256SUMS", "is empty: it lists no file");  // blank lines only

    std::vector<std::string> paths;
    paths.reserve(entries.size());
    for (const Entry& e : entries) {
      paths.push_back(opts_.root + "/" + e.name);
      result_.looked.insert(pathtool::Clean(paths.back()));
    }
    ProgressLine progress(opts_.progress);
    ostool::HashOptions hashOpts;
    hashOpts.progress = [&progress](std::uint64_t done, std::uint64_t total) { progress.update(done, total); };
    const std::vector<ostool::FileDigest> got = ostool::HashFiles(paths, hashOpts);
    progress.clear();
    // Digests belong to entries by position, so `HashFiles` has to return one result per path in
    // the order given. A file listed twice is compared once for each entry.
    for (size_t i = 0; i < entries.size(); ++i) {
      const ostool::FileDigest& d = got[i];
      if (d.err) {
        add("fail", entries[i].name,
            d.missing ? std::string("listed in SHA256SUMS but missing") : "cannot be hashed: " + d.err.message());
      } else if (d.hex != entries[i].want) {
        add("fail", entries[i].name, "does not match SHA256SUMS (changed since the package was made)");
      }
    }
    if (!usable) return std::nullopt;
    return listed;
  }

  void checkSignature(const std::string& sums) {
    filetool::FileText key = filetool::ReadRegular(opts_.key, 1 << 20);
    if (!key.ok()) {
      add("fail", "", Sprintf("%s: cannot be read: %s", opts_.key,
                              key.tooLarge ? std::string("larger than 1 MiB") : key.Reason()));
      return;
    }
    if (Error err = ostool::CheckEd25519PublicKey(key.text)) {
      add("fail", "", Sprintf("%s: %s", opts_.key, err.message()));
      return;
    }
    const std::string sigPath = opts_.root + "/SHA256SUMS.sig";
    // A larger one is no signature: it is left unread and fails the verification.
    filetool::FileText sig = filetool::ReadRegular(sigPath, 4096);
    if (sig.missing()) {
      add("fail", "SHA256SUMS.sig", "missing");
      return;
    }
    result_.looked.insert(sigPath);
    if (!sig.ok() && !sig.tooLarge) {
      add("fail", "SHA256SUMS.sig", "cannot be read: " + sig.Reason());
      return;
    }
    switch (ostool::VerifyEd25519(key.text, sums, sig.text)) {
      case ostool::SignatureCheck::Verified:
        result_.signatureVerified = true;
        break;
      case ostool::SignatureCheck::NotSignature:
        add("fail", "SHA256SUMS.sig", "is not an Ed25519 signature");
        break;
      case ostool::SignatureCheck::Mismatch:
        add("fail", "SHA256SUMS.sig", "does not verify with " + opts_.key);
        break;
    }
  }

  void noteSignature() {
    struct stat st {};
    // `lstat` does not follow links, so even a dangling link of this name counts as present.
    if (::lstat((opts_.root + "/SHA256SUMS.sig").c_str(), &st) == 0) {
      add("warn", "SHA256SUMS.sig", "not verified: no --key given");
    }
  }

  // Files that are not listed, and symbolic links that lead out of the package.
  // The program's own directory (the executable, its logs) is not package data.
  void walk(const std::optional<std::set<std::string>>& listed) {
    std::error_code ec;
    // Link targets are resolved fully below, so the root needs the same canonical form; otherwise,
    // for a root reached through a link, inner links would seem to lead outside.
    const fs::path root = fs::canonical(opts_.root, ec);
    if (ec) return;
    const std::string rootText = root.string();
    std::vector<std::string> unlisted;
    std::vector<std::pair<std::string, std::string>> escaping;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().lexically_relative(root).generic_string();
      // `name` is relative to the root, so only the top-level "bin" is skipped; "tools/bin" is
      // walked as usual.
      if (name == "bin") {
        it.disable_recursion_pending();
        continue;
      }
      if (name == "SHA256SUMS" || name == "SHA256SUMS.sig") continue;
      std::error_code lec;
      // A link standing where a directory of scoped files is expected is judged too, since those
      // files are reached through it.
      if (it->is_symlink(lec) && (scoped(name) || holdsScoped(name))) {
        const fs::path target = fs::read_symlink(it->path(), lec);
        if (!lec) {
          // A relative target starts at the link's own directory, not the working directory.
          // `weakly_canonical` accepts a path that does not exist, so a dangling link is judged by
          // where it would lead.
          const fs::path resolved =
              fs::weakly_canonical(target.is_absolute() ? target : it->path().parent_path() / target, lec);
          const std::string r = resolved.generic_string();
          // The slash in the prefix keeps siblings out: for root "/opt/pkg", "/opt/pkg-old/x" is
          // outside. A target that cannot be resolved counts as leading out.
          if (lec || !(r == rootText || r.compare(0, rootText.size() + 1, rootText + "/") == 0)) {
            escaping.emplace_back(name, target.string());
          }
        }
      }
      // This test follows links, so a link to a directory is skipped here, while a link to a file
      // is still looked up in the list.
      if (it->is_directory(lec)) continue;
      if (listed && !listed->count(name) && !opts_.written.count(name) && scoped(name)) unlisted.push_back(name);
    }
    // Directory iteration has no fixed order; sorting keeps the report the same from run to run.
    std::sort(escaping.begin(), escaping.end());
    for (const auto& [name, target] : escaping) {
      add("fail", name, Sprintf("is a symbolic link that leads out of the package (to %s)", target));
    }
    std::sort(unlisted.begin(), unlisted.end());
    for (const std::string& name : unlisted) add("warn", name, "not listed in SHA256SUMS");
  }

  const IntegrityOptions& opts_;
  IntegrityResult result_;
};

}  // namespace

IntegrityResult CheckIntegrity(const IntegrityOptions& opts) { return IntegrityChecker(opts).run(); }

std::set<std::string> InstallerWrittenFiles(const taskrunner::Config& cfg, const std::string& root) {
  std::set<std::string> out;
  const std::string prefix = root + "/";
  for (const std::string& name : taskrunner::RegisteredNames()) {
    for (const taskrunner::PackageFile& f : taskrunner::NewTask(name)->Files(cfg)) {
      if (f.kind != taskrunner::FileKind::Inventory) continue;
      const std::string path = taskrunner::PackagePath(f);
      // With root "/opt/pkg", "/opt/pkg/conf/hosts" becomes "conf/hosts", the form the checker
      // compares; a path elsewhere stays whole.
      out.insert(path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : path);
    }
  }
  return out;
}


}  // namespace orvex::cmd
