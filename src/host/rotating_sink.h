#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <spdlog/sinks/base_sink.h>

#include "host/filetool.h"

namespace orvex::log {

struct RotationLimits {
  std::uint64_t maxSize = std::uint64_t{128} << 20;  // bytes; a write past it rotates first
  std::chrono::hours maxAge{7 * 24};                  // older rotated files are removed; 0: none
  std::size_t maxBackups = 30;                        // rotated files kept, newest first; 0: all
};

// Appends records to one file (opened on the first record, created 0644). When a
// record would take the file past maxSize, the file is renamed to
// "<base>-<UTC yyyy-mm-ddTHH-MM-SS.mmm><ext>" and a new one is started; a
// background thread gzips the rotated files and prunes them by count and age.
// A failed write throws spdlog::spdlog_ex, as spdlog sinks do.
class RotatingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RotatingSink(std::string path, RotationLimits limits = {});
  ~RotatingSink() override;

  // Blocks until rotated files are compressed and pruned.
  void WaitIdle();

  // The file name a rotation at `when` gives, and the rotation time read back from
  // such a name (none when `name` is not one of this file's rotated names).
  std::string BackupName(std::chrono::system_clock::time_point when) const;
  std::optional<std::chrono::system_clock::time_point> BackupTime(std::string_view name) const;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  void open();
  std::string rotate();
  std::string freeBackupPath();

  void requestMill();
  void millLoop();
  void millOnce(std::unique_lock<std::mutex>& lock);
  void mill();

  const std::string path_;
  const RotationLimits limits_;
  std::string dir_, base_, ext_;  // "<dir>/<base><ext>"

  // Guarded by base_sink's mutex_.
  filetool::File file_;
  std::uint64_t size_ = 0;
  std::chrono::sys_time<std::chrono::milliseconds> lastBackup_{};  // in the last rotation's name

  std::mutex millMu_;
  std::condition_variable millCv_;
  std::condition_variable idleCv_;
  bool millPending_ = false;
  bool millBusy_ = false;
  bool stopping_ = false;
  std::thread millThread_;
};

}  // namespace orvex::log
