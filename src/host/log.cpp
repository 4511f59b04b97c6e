#include "host/log.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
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

#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "host/filetool.h"
#include "host/pathtool.h"
#include "host/rotating_sink.h"
#include "host/shell.h"

namespace orvex::log {
namespace {

using Clock = std::chrono::system_clock;

const std::map<std::string_view, Level> logLevelMap = {
    {"debug", Level::Debug}, {"info", Level::Info}, {"warn", Level::Warn},
    {"error", Level::Err},   {"panic", Level::Panic}, {"fatal", Level::Fatal},
};

// Above every level until Setup has run, so nothing is written before then.
std::atomic<int> threshold{Level::Fatal + 1};
std::atomic<std::shared_ptr<spdlog::logger>> logger;

// The time of the record being written on this thread, for reporting failed writes.
thread_local std::string_view recordTime;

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

// Standard output as a destination: each record in one write(2), in line with the
// console lines that also go straight to the descriptor.
class StdoutSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    if (orvex::Error err = filetool::WriteAll(STDOUT_FILENO, std::string_view(buf.data(), buf.size()), "stdout")) {
      throw spdlog::spdlog_ex(err.message());
    }
  }
  void flush_() override {}
};

void reportWriteError(const std::string& err) {
  (void)filetool::WriteAll(STDERR_FILENO, fmt::format("{} log write error: {}\n", recordTime, err), "stderr");
}

// --- stack traces ---------------------------------------------------------
//
// Boost captures the frames. Resolving them is done here: Boost's addr2line
// backend passes absolute addresses, which mean nothing to addr2line for a
// position-independent program. Each loaded object gets one addr2line run with
// addresses relative to where it is loaded.

struct Frame {
  std::string function;
  std::string location;  // file:line
};

struct Module {
  std::string path;
  uintptr_t bias = 0;
};

std::string selfExe() {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buf.size()) return buf.substr(0, static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

std::optional<Module> moduleOf(uintptr_t pc) {
  struct Query {
    uintptr_t pc;
    std::optional<Module> found;
  } query{pc, std::nullopt};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* q = static_cast<Query*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          if (ph.p_type == PT_LOAD && q->pc >= start && q->pc < start + ph.p_memsz) {
            q->found = Module{info->dlpi_name != nullptr ? info->dlpi_name : "", info->dlpi_addr};
            return 1;
          }
        }
        return 0;
      },
      &query);
  if (query.found && query.found->path.empty()) query.found->path = selfExe();  // the main program
  return query.found;
}

// A running addr2line and the read end of its standard output.
struct Lookup {
  pid_t pid = -1;
  filetool::File out;
};

// Starts /usr/bin/addr2line over `offsets` of `module`; pid -1 when it cannot run.
Lookup startAddr2line(const std::string& module, const std::vector<uintptr_t>& offsets) {
  std::vector<std::string> args = {"/usr/bin/addr2line", "-a", "-C", "-f", "-i", "-e", module};
  for (uintptr_t off : offsets) args.push_back(fmt::format("{:#x}", off));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  filetool::File readEnd(pipeFds[0]);
  filetool::File writeEnd(pipeFds[1]);
  filetool::File null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  // The spawn step takes its sources from above the standard descriptors.
  for (filetool::File* f : {&writeEnd, &null}) {
    if (f->valid() && f->fd() < 3) *f = filetool::File(::fcntl(f->fd(), F_DUPFD_CLOEXEC, 3));
    if (!f->valid()) return {};
  }
  Lookup lookup;
  ::orvex::Error refused;
  const int rc = ostool::SpawnChild(lookup.pid, argv[0], false, argv.data(), {null.fd(), writeEnd.fd(), null.fd()},
                                    nullptr, refused);
  if (rc != 0 || refused) return {};
  lookup.out = std::move(readEnd);
  return lookup;
}

// Reads what the lookup printed and reaps it.
std::string finish(Lookup lookup) {
  std::string out;
  if (lookup.pid < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(lookup.out.fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  lookup.out = filetool::File();
  (void)ostool::Reap(lookup.pid);
  return out;
}

// addr2line -a -f -i prints, for each address, the address line and then a
// function line and a location line per frame, inlined callees first.
std::vector<std::vector<Frame>> parseAddr2line(std::string_view out, size_t count) {
  std::vector<std::vector<Frame>> frames(count);
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos < out.size();) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string_view::npos) nl = out.size();
    lines.push_back(out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  size_t index = 0;
  bool started = false;
  for (size_t i = 0; i < lines.size();) {
    if (lines[i].starts_with("0x")) {
      if (started) ++index;
      started = true;
      ++i;
      continue;
    }
    if (!started || index >= count || i + 1 >= lines.size()) break;
    std::string_view location = lines[i + 1];
    if (const size_t d = location.find(" (discriminator"); d != std::string_view::npos) location = location.substr(0, d);
    frames[index].push_back(Frame{std::string(lines[i]), std::string(location)});
    i += 2;
  }
  return frames;
}

// The exported function that holds `pc`; empty when none does.
std::string exportedName(uintptr_t pc) {
  Dl_info info;
  void* extra = nullptr;
  if (::dladdr1(reinterpret_cast<void*>(pc), &info, &extra, RTLD_DL_SYMENT) == 0) return {};
  const auto* sym = static_cast<const ElfW(Sym)*>(extra);
  if (info.dli_sname == nullptr || sym == nullptr || pc >= reinterpret_cast<uintptr_t>(info.dli_saddr) + sym->st_size) {
    return {};
  }
  return boost::core::demangle(info.dli_sname);
}

std::vector<Frame> symbolize(const std::vector<uintptr_t>& pcs) {
  std::vector<std::optional<Module>> modules;
  std::map<std::string, std::vector<size_t>> byModule;  // module path -> indexes into pcs
  for (size_t i = 0; i < pcs.size(); ++i) {
    modules.push_back(moduleOf(pcs[i]));
    if (modules.back() && !modules.back()->path.empty()) byModule[modules.back()->path].push_back(i);
  }

  // One lookup per object, all running at once; a slow one does not hold up the rest.
  std::vector<Lookup> lookups;
  for (const auto& [path, indexes] : byModule) {
    std::vector<uintptr_t> offsets;
    for (size_t i : indexes) offsets.push_back(pcs[i] - modules[i]->bias);
    lookups.push_back(startAddr2line(path, offsets));
  }
  std::vector<std::vector<Frame>> resolved(pcs.size());
  size_t next = 0;
  for (const auto& [path, indexes] : byModule) {
    auto frames = parseAddr2line(finish(std::move(lookups[next++])), indexes.size());
    for (size_t k = 0; k < indexes.size(); ++k) resolved[indexes[k]] = std::move(frames[k]);
  }

  std::vector<Frame> out;
  for (size_t i = 0; i < pcs.size(); ++i) {
    if (resolved[i].empty()) resolved[i].push_back(Frame{"??", "??:0"});
    for (Frame& f : resolved[i]) {
      // Without line data addr2line names the nearest symbol before the address,
      // which need not be the function that holds it.
      if (f.location.starts_with("??")) {
        std::string name = exportedName(pcs[i]);
        f.function = name.empty() ? "??" : std::move(name);
      }
      out.push_back(std::move(f));
    }
  }
  return out;
}

// Frames of the logger itself: its source files (inlined code included, which
// addr2line names without qualification), or its names where there is no line data.
bool isOwnFrame(const Frame& f) {
  static const std::string source = std::source_location::current().file_name();
  static const std::string header = source.substr(0, source.rfind('/') + 1) + "log.h";
  const std::string_view file = std::string_view(f.location).substr(0, f.location.rfind(':'));
  if (file == source || file == header) return true;
  static constexpr std::string_view ownNames[] = {"boost::stacktrace::", "orvex::log::detail::", "orvex::log::Error<"};
  return std::any_of(std::begin(ownNames), std::end(ownNames),
                     [&](std::string_view p) { return std::string_view(f.function).starts_with(p); });
}

// The calling thread's stack, innermost frame first, starting at the code that
// called the log function.
std::string stackTrace() {
  std::vector<uintptr_t> pcs;
  for (const auto& frame : boost::stacktrace::stacktrace()) {
    // Return addresses point past the call; one byte back lies inside it.
    pcs.push_back(reinterpret_cast<uintptr_t>(frame.address()) - 1);
  }
  std::vector<Frame> frames = symbolize(pcs);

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
  const auto it = logLevelMap.find(*logLevel);
  return it == logLevelMap.end() ? Level::Info : it->second;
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
