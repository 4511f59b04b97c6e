#include "host/rotating_sink.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/common.h>

#include "host/filetool.h"

namespace orvex::log {
namespace {

using Clock = std::chrono::system_clock;
using std::chrono::milliseconds;

constexpr std::string_view kGzExt = ".gz";
constexpr std::string_view kStampLayout = "dddd-dd-ddTdd-dd-dd.ddd";  // d: a digit

[[noreturn]] void fail(std::string_view op, const std::string& path, int err) {
  throw spdlog::spdlog_ex(filetool::SysError(op, path, err).message());
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void reportMillError(const std::string& text) {
  const std::string line = "log rotation: " + text + "\n";
  (void)filetool::WriteAll(STDERR_FILENO, line, "stderr");
}

// Gzips `src` into `src.gz` and removes `src`; on failure `src` stays and the
// partial copy goes. Another process (a second run writing the same log) may be
// milling the same files: whoever holds the lock on `src` compresses it, and a file
// already taken away by the other is no error.
Error compress(const std::string& src) {
  const std::string dst = src + std::string(kGzExt);
  filetool::OpenedFile opened = filetool::OpenRegularFile(src);
  if (opened.missing()) return {};
  if (!opened.ok()) return filetool::OpenRegular(src).second;  // the failure, worded
  const filetool::File in = std::move(opened.file);
  struct stat st;
  // Locked by the other, or compressed and removed by it before our lock was taken.
  if (::flock(in.fd(), LOCK_EX | LOCK_NB) != 0 || (::fstat(in.fd(), &st) == 0 && st.st_nlink == 0)) return {};
  const mode_t mode = ::fstat(in.fd(), &st) == 0 ? (st.st_mode & 0777) : 0644;
  filetool::File out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!out.valid()) return filetool::SysError("open", dst, errno);
  gzFile gz = ::gzdopen(out.fd(), "wb");
  if (gz == nullptr) {
    ::unlink(dst.c_str());
    return Errorf("gzip %s: out of memory", dst);
  }
  (void)out.Release();  // gzclose closes it

  std::vector<char> buf(64 * 1024);
  Error error = filetool::ReadChunks(in.fd(), buf, src, [&](std::string_view block) {
    if (::gzwrite(gz, block.data(), static_cast<unsigned>(block.size())) != static_cast<int>(block.size())) {
      int zerr = 0;
      return Errorf("gzip %s: %s", dst, ::gzerror(gz, &zerr));
    }
    return Error();
  });
  const int rc = ::gzclose(gz);
  if (!error && rc != Z_OK) error = Errorf("gzip %s: close failed (%d)", dst, rc);
  if (error) {
    ::unlink(dst.c_str());
    return error;
  }
  // Removed while still locked, so the other never takes up a file already done.
  if (::unlink(src.c_str()) != 0 && errno != ENOENT) return filetool::SysError("remove", src, errno);
  return {};
}

void removeIfThere(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    reportMillError(filetool::SysError("remove", path, errno).message());
  }
}

}  // namespace

RotatingSink::RotatingSink(std::string path, RotationLimits limits) : path_(std::move(path)), limits_(limits) {
  const size_t slash = path_.rfind('/');
  dir_ = slash == std::string::npos ? "." : (slash == 0 ? "/" : path_.substr(0, slash));
  const std::string file = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  const size_t dot = file.rfind('.');
  base_ = dot == std::string::npos ? file : file.substr(0, dot);
  ext_ = dot == std::string::npos ? "" : file.substr(dot);
}

RotatingSink::~RotatingSink() {
  {
    std::lock_guard lock(millMu_);
    stopping_ = true;
  }
  millCv_.notify_all();
  if (millThread_.joinable()) millThread_.join();
}

std::string RotatingSink::BackupName(Clock::time_point when) const {
  const auto secs = std::chrono::floor<std::chrono::seconds>(when);
  const auto ms = std::chrono::floor<milliseconds>(when) - secs;
  const std::time_t t = Clock::to_time_t(secs);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &utc);
  return fmt::format("{}-{}.{:03}{}", base_, stamp, ms.count(), ext_);
}

std::optional<Clock::time_point> RotatingSink::BackupTime(std::string_view name) const {
  const std::string prefix = base_ + "-";
  if (name.size() != prefix.size() + kStampLayout.size() + ext_.size() || !name.starts_with(prefix) ||
      !name.ends_with(ext_)) {
    return std::nullopt;
  }
  const std::string_view stamp = name.substr(prefix.size(), kStampLayout.size());
  for (size_t i = 0; i < stamp.size(); ++i) {
    const bool digit = stamp[i] >= '0' && stamp[i] <= '9';
    if (kStampLayout[i] == 'd' ? !digit : stamp[i] != kStampLayout[i]) return std::nullopt;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (stamp[i] - '0');
    return v;
  };
  std::tm utc{};
  utc.tm_year = num(0, 4) - 1900;
  utc.tm_mon = num(5, 2) - 1;
  utc.tm_mday = num(8, 2);
  utc.tm_hour = num(11, 2);
  utc.tm_min = num(14, 2);
  utc.tm_sec = num(17, 2);
  if (utc.tm_mon > 11 || utc.tm_mday < 1 || utc.tm_mday > 31 || utc.tm_hour > 23 || utc.tm_min > 59 ||
      utc.tm_sec > 60) {
    return std::nullopt;
  }
  return Clock::from_time_t(::timegm(&utc)) + milliseconds(num(20, 3));
}

void RotatingSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t buf;
  formatter_->format(msg, buf);
  const std::string_view data(buf.data(), buf.size());

  if (!file_.valid()) open();
  std::string rotateError;
  if (size_ > 0 && size_ + data.size() > limits_.maxSize) rotateError = rotate();

  if (orvex::Error err = filetool::WriteAll(file_.fd(), data, path_)) {
    struct stat st;
    if (::fstat(file_.fd(), &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
    throw spdlog::spdlog_ex(err.message());
  }
  size_ += data.size();
  // The record is safe in the current file; only now report that rotation failed.
  if (!rotateError.empty()) throw spdlog::spdlog_ex(rotateError);
}

void RotatingSink::open() {
  file_ = filetool::File(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!file_.valid()) fail("open", path_, errno);
  struct stat st;
  size_ = ::fstat(file_.fd(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  requestMill();  // an earlier run may have left rotated files uncompressed
}

std::string RotatingSink::rotate() {
  const std::string backup = freeBackupPath();
  bool renamed = true;
  if (::rename(path_.c_str(), backup.c_str()) != 0) {
    // A file removed under us needs no rotation, only a new file; records
    // written to the removed one would be lost.
    if (errno != ENOENT) return filetool::SysError("rotate", path_, errno).message();
    renamed = false;
  }
  filetool::File next(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!next.valid()) {
    const int err = errno;
    // Go on writing to the old file under its old name rather than lose records.
    if (renamed) ::rename(backup.c_str(), path_.c_str());
    return filetool::SysError("open", path_, err).message();
  }
  file_ = std::move(next);
  struct stat st;
  size_ = ::fstat(file_.fd(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (renamed) requestMill();
  return {};
}

// Two rotations within one millisecond would share a name; the later one moves on
// to the next free millisecond instead of overwriting. Names never go back in time:
// pruning may free an older name, and a newer backup under it would be taken for
// the oldest and removed first.
std::string RotatingSink::freeBackupPath() {
  auto when = std::max(std::chrono::floor<milliseconds>(Clock::now()), lastBackup_ + milliseconds(1));
  for (;;) {
    const std::string candidate = dir_ + "/" + BackupName(when);
    if (!exists(candidate) && !exists(candidate + std::string(kGzExt))) {
      lastBackup_ = when;
      return candidate;
    }
    when += milliseconds(1);
  }
}

void RotatingSink::requestMill() {
  std::unique_lock lock(millMu_);
  millPending_ = true;
  if (!millThread_.joinable()) {
    try {
      millThread_ = std::thread(&RotatingSink::millLoop, this);
    } catch (const std::system_error&) {
      // No thread to be had: do the work here.
      millOnce(lock);
      return;
    }
  }
  millCv_.notify_one();
}

void RotatingSink::millLoop() {
  std::unique_lock lock(millMu_);
  for (;;) {
    millCv_.wait(lock, [this] { return millPending_ || stopping_; });
    if (!millPending_) return;
    millOnce(lock);
  }
}

// Takes the pending request and mills with millMu_ released, so writers are never
// held up by compression.
void RotatingSink::millOnce(std::unique_lock<std::mutex>& lock) {
  millPending_ = false;
  millBusy_ = true;
  lock.unlock();
  mill();
  lock.lock();
  millBusy_ = false;
  idleCv_.notify_all();
}

void RotatingSink::WaitIdle() {
  std::unique_lock lock(millMu_);
  idleCv_.wait(lock, [this] { return !millPending_ && !millBusy_; });
}

void RotatingSink::mill() {
  struct Backup {
    Clock::time_point when;
    bool plain = false;
    bool gz = false;
  };
  std::map<std::string, Backup> byName;  // keyed by the uncompressed path

  std::error_code ec;
  namespace fs = std::filesystem;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    // A file gone since the listing (another process milled it) is skipped.
    std::error_code statErr;
    if (it->symlink_status(statErr).type() != fs::file_type::regular) continue;
    std::string name = it->path().filename().string();
    const bool gz = name.ends_with(kGzExt);
    if (gz) name.resize(name.size() - kGzExt.size());
    const auto when = BackupTime(name);
    if (!when) continue;
    Backup& b = byName[dir_ + "/" + name];
    b.when = *when;
    (gz ? b.gz : b.plain) = true;
  }
  if (ec) {
    reportMillError(fmt::format("read {}: {}", dir_, ec.message()));
    return;
  }

  std::vector<std::pair<std::string, Backup>> backups(byName.begin(), byName.end());
  std::sort(backups.begin(), backups.end(),
            [](const auto& a, const auto& b) { return a.second.when > b.second.when; });

  const auto cutoff = Clock::now() - limits_.maxAge;
  for (size_t i = 0; i < backups.size(); ++i) {
    const auto& [path, b] = backups[i];
    const bool tooMany = limits_.maxBackups > 0 && i >= limits_.maxBackups;
    const bool tooOld = limits_.maxAge.count() > 0 && b.when < cutoff;
    if (tooMany || tooOld) {
      if (b.plain) removeIfThere(path);
      if (b.gz) removeIfThere(path + std::string(kGzExt));
    } else if (b.plain) {
      // A .gz beside it is a copy cut short by an earlier exit; redo it.
      if (Error err = compress(path)) reportMillError(err.message());
    }
  }
}

}  // namespace orvex::log
