#include "host/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "host/exit.h"
#include "host/filetool.h"
#include "host/pathtool.h"
#include "host/rotating_sink.h"
#include "host/shell.h"
#include "host/stack_trace.h"
#include "host/status_line.h"
#include "host/transcript.h"

namespace orvex::log {
namespace {

using Clock = std::chrono::system_clock;
using Frame = ostool::TraceFrame;

const std::map<std::string_view, Level> kLogLevels = {
    {"debug", Level::Debug}, {"info", Level::Info}, {"warn", Level::Warn},
    {"error", Level::Err},   {"panic", Level::Panic}, {"fatal", Level::Fatal},
};

// Above every level until Setup has run, so nothing is written before then.
std::atomic<int> threshold{Level::Fatal + 1};
std::atomic<std::shared_ptr<spdlog::logger>> logger;

// The time of the record being written on this thread, for reporting failed writes.
thread_local std::string_view recordTime;

}  // namespace

bool KnownLevel(std::string_view name) { return kLogLevels.count(name) > 0; }

std::string LevelNames() { return "debug, info, warn, error, panic, fatal"; }

namespace {

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Err: return "ERROR";
    case Level::DPanic: return "DPANIC";
    case Level::Panic: return "PANIC";
    case Level::Fatal: return "FATAL";
  }
  return "UNKNOWN";
}

spdlog::level::level_enum spdlogLevel(Level level) {
  switch (level) {
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Err: return spdlog::level::err;
    default: return spdlog::level::critical;
  }
}

// Local time, e.g. 2026-12-15T13:30:00.123+0100, or ...Z when local time is UTC.
std::string isoTime(Clock::time_point now) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(now) - secs;
  const std::time_t t = Clock::to_time_t(secs);
  std::tm local{};
  ::localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  if (local.tm_gmtoff == 0) return fmt::format("{}.{:03}Z", stamp, ms.count());
  const long off = local.tm_gmtoff < 0 ? -local.tm_gmtoff : local.tm_gmtoff;
  return fmt::format("{}.{:03}{}{:02}{:02}", stamp, ms.count(), local.tm_gmtoff < 0 ? '-' : '+', off / 3600,
                     off % 3600 / 60);
}

// Standard output as a destination: each record in one write(2), as a console
// line is: under the live line and into the transcript.
class StdoutSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (ostool::ExitingElsewhere()) return;
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    const std::string_view text(buf.data(), buf.size());
    ostool::transcript::Add("stdout", text);
    if (orvex::Error err = ostool::status::Write(STDOUT_FILENO, text, "stdout")) throw spdlog::spdlog_ex(err.message());
  }
  void flush_() override {}
};

void reportWriteError(const std::string& err) {
  (void)filetool::WriteAll(STDERR_FILENO, fmt::format("{} log write error: {}\n", recordTime, err), "stderr");
}

// Frames of the logger itself: its source files (inlined code included, which
// addr2line names without qualification), or its names where there is no line data.
bool isOwnFrame(const Frame& f) {
  static const std::string source = std::source_location::current().file_name();
  static const std::string header = source.substr(0, source.rfind('/') + 1) + "log.h";
  const std::string_view file = std::string_view(f.location).substr(0, f.location.rfind(':'));
  if (file == source || file == header) return true;
  static constexpr std::string_view ownNames[] = {"orvex::log::detail::", "orvex::log::ErrorRecord<"};
  return std::any_of(std::begin(ownNames), std::end(ownNames),
                     [&](std::string_view p) { return std::string_view(f.function).starts_with(p); });
}

// The calling thread's stack, innermost frame first, starting at the code that
// called the log function.
std::string stackTrace() {
  std::vector<Frame> frames = ostool::CurrentStack();

  auto first = std::find_if_not(frames.begin(), frames.end(), isOwnFrame);
  std::string out;
  for (auto it = first; it != frames.end(); ++it) {
    if (!out.empty()) out += '\n';
    out += it->function;
    out += "\n\t";
    out += it->location;
  }
  return out;
}

}  // namespace

Level ThresholdFor(const std::string* logLevel) {
  if (logLevel == nullptr) return Level::Fatal;
  const auto it = kLogLevels.find(*logLevel);
  return it == kLogLevels.end() ? Level::Info : it->second;
}

::orvex::Error Setup(const std::string* logLevel) {
  const std::string base = pathtool::Abs();
  const std::string logPath = base.empty() ? "logs" : pathtool::Clean(base + "/logs");
  if (::orvex::Error err = filetool::MkdirAll(logPath, 0777)) return err;

  ::tzset();  // record times follow TZ as it is now
  auto out = std::make_shared<StdoutSink>();
  auto file = std::make_shared<RotatingSink>(logPath + "/orvex.log");
  auto made = std::make_shared<spdlog::logger>("", spdlog::sinks_init_list{out, file});
  // Records are built in full here; the sinks only add the line ending.
  made->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
  made->set_level(spdlog::level::trace);
  made->set_error_handler(reportWriteError);

  logger.store(std::move(made));
  threshold.store(ThresholdFor(logLevel));
  return {};
}

void Flush() {
  if (const std::shared_ptr<spdlog::logger> target = logger.load()) {
    try {
      target->flush();
    } catch (const std::exception&) {
      // on the way out there is nowhere left to report it
    }
  }
}

namespace detail {

bool enabled(Level level) { return level >= threshold.load(std::memory_order_relaxed); }

void write(Level level, const std::source_location& loc, std::string_view msg, bool withTrace) {
  const std::shared_ptr<spdlog::logger> target = logger.load();
  if (target == nullptr || !enabled(level)) return;
  // Once the run is on its way out, the way out's records are the last; what a
  // thread meets on its way there (its step's failure) is not worth a stack trace.
  if (ostool::ExitingElsewhere()) return;
  try {
    const std::string time = isoTime(Clock::now());
    std::string line = fmt::format("{}\t{}\t{}:{}\t{}", time, levelName(level), loc.file_name(), loc.line(), msg);
    if (withTrace) {
      if (const std::string trace = stackTrace(); !trace.empty()) {
        line += '\n';
        line += trace;
      }
    }
    recordTime = time;
    target->log(spdlogLevel(level), spdlog::string_view_t(line.data(), line.size()));
    recordTime = {};
  } catch (const std::exception& e) {
    recordTime = {};
    (void)filetool::WriteAll(STDERR_FILENO, fmt::format("log: {}\n", e.what()), "stderr");
  }
}

}  // namespace detail
}  // namespace orvex::log
