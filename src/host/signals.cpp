#include "host/signals.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "host/context.h"
#include "host/exit.h"
#include "host/filetool.h"
#include "host/spawn.h"

namespace orvex::ostool {
namespace {

using Clock = std::chrono::steady_clock;

// How long the signal thread leaves the way out to the thread that runs the
// command before it takes it itself.
constexpr auto kOwnerTakesTheWayOut = std::chrono::seconds(2);

struct ProcStat {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = '?';
};

// /proc/<pid>/stat: "pid (comm) state ppid ...", where comm may hold anything,
// parentheses and blanks included.
std::optional<ProcStat> readStat(pid_t pid) {
  char path[32];
  fmt::format_to_n(path, sizeof path - 1, "/proc/{}/stat", pid).out[0] = '\0';
  const filetool::File f(::open(path, O_RDONLY | O_CLOEXEC));
  if (!f.valid()) return std::nullopt;
  char buf[512];
  ssize_t n;
  while ((n = ::read(f.fd(), buf, sizeof buf - 1)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return std::nullopt;
  const std::string_view text(buf, static_cast<size_t>(n));
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos || close + 4 >= text.size()) return std::nullopt;
  ProcStat st;
  st.pid = pid;
  st.state = text[close + 2];
  const char* p = text.data() + close + 4;
  const char* end = text.data() + text.size();
  for (; p < end && *p >= '0' && *p <= '9'; ++p) st.ppid = st.ppid * 10 + (*p - '0');
  return st;
}

std::vector<ProcStat> allProcesses() {
  std::vector<ProcStat> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    pid_t pid = 0;
    const char* c = e->d_name;
    for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
    if (*c != '\0' || pid <= 0) continue;
    if (auto st = readStat(pid)) out.push_back(*st);
  }
  ::closedir(dir);
  return out;
}

// Processes left to run on past the run (Spare), with everything below them.
struct Spared {
  std::mutex mu;
  std::unordered_set<pid_t> pids;
};

Spared& spared() {
  static auto* s = new Spared;  // never destroyed: read on the way out
  return *s;
}

// Every process below `root`, zombies included, but for those below `skip`.
std::vector<ProcStat> subtree(pid_t root, const std::unordered_set<pid_t>& skip = {}) {
  std::unordered_map<pid_t, std::vector<ProcStat>> children;
  for (const ProcStat& st : allProcesses()) children[st.ppid].push_back(st);
  std::vector<ProcStat> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t parent = todo.back();
    todo.pop_back();
    auto it = children.find(parent);
    if (it == children.end()) continue;
    for (const ProcStat& c : it->second) {
      if (skip.contains(c.pid)) continue;
      out.push_back(c);
      todo.push_back(c.pid);
    }
  }
  return out;
}

std::unordered_set<pid_t> sparedNow() {
  Spared& s = spared();
  std::lock_guard lock(s.mu);
  return s.pids;
}

// Zombies handed to us as orphans; a runner's own child is left to its runner.
void reapOrphans(pid_t self) {
  for (const ProcStat& st : subtree(self)) {
    if (st.state == 'Z' && st.ppid == self && !RunnerOwns(st.pid)) ::waitpid(st.pid, nullptr, WNOHANG);
  }
}

// Signals `pid` only while it is still one of ours: between the walk and the
// signal its number may have been freed and taken by a stranger.
void signalIfOurs(pid_t pid, int sig, const std::unordered_set<pid_t>& ours) {
  const filetool::File pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid()) {
    if (errno == ENOSYS) ::kill(pid, sig);
    return;
  }
  if (auto st = readStat(pid); st && ours.contains(st->ppid)) {
    ::syscall(SYS_pidfd_send_signal, pidfd.fd(), sig, nullptr, 0);
  }
}

// The signals the run is interrupted by, read from `signalFd` (or, without one,
// taken by sigwait), and the first of them once taken. Taking a signal and
// recording it happen under one lock, so a thread on its way out sees the signal
// either still pending or recorded, never in between.
struct Interruptions {
  std::mutex mu;
  sigset_t set{};
  int signalFd = -1;
  std::atomic<int> first{0};
};

Interruptions& interruptions() {
  static auto* s = new Interruptions;  // never destroyed: read on the way out
  return *s;
}

// A pending signal of the set, taken off the queue; 0 when none is pending.
int takePendingLocked(Interruptions& in) {
  if (in.signalFd >= 0) {
    signalfd_siginfo info{};
    ssize_t n;
    while ((n = ::read(in.signalFd, &info, sizeof info)) < 0 && errno == EINTR) {
    }
    return n == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : 0;
  }
  const timespec now{0, 0};
  const int sig = ::sigtimedwait(&in.set, nullptr, &now);
  return sig > 0 ? sig : 0;
}

void record(Interruptions& in, int sig) {
  int none = 0;
  in.first.compare_exchange_strong(none, sig);
}

[[noreturn]] void watchSignals() {
  Interruptions& in = interruptions();
  for (;;) {
    if (in.signalFd >= 0) {
      pollfd p{in.signalFd, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0) continue;
    } else {
      int sig = 0;
      if (::sigwait(&in.set, &sig) != 0) continue;
      std::lock_guard lock(in.mu);
      record(in, sig);
    }
    if (const int sig = Interruption()) {
      // The run's own thread takes the way out: with every context cancelled, the
      // wait, child or step it is in returns, and it goes on to Exit, silent until
      // then (ExitingElsewhere). One that cannot notice (blocked on the operator's
      // answer) is not waited for long.
      Interrupt();
      for (const auto until = Clock::now() + kOwnerTakesTheWayOut; !ExitClaimed() && Clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      Exit(128 + sig);  // once another thread has claimed it, this one only waits for the end
    }
  }
}

}  // namespace

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return fmt::format("signal {}", sig);
  }
}

std::vector<pid_t> Descendants(pid_t root) {
  std::vector<pid_t> out;
  for (const ProcStat& st : subtree(root)) {
    if (st.state != 'Z') out.push_back(st.pid);
  }
  return out;
}

void EndDescendants(std::chrono::milliseconds grace, std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  const pid_t self = ::getpid();
  const auto giveUp = Clock::now() + limit;
  const std::unordered_set<pid_t> skip = sparedNow();
  auto anyLeft = [&] {
    for (const ProcStat& st : subtree(self, skip)) {
      if (st.state != 'Z') return true;
    }
    return false;
  };
  int sig = SIGTERM;
  for (;;) {
    reapOrphans(self);
    const std::vector<ProcStat> tree = subtree(self, skip);
    std::unordered_set<pid_t> ours{self};
    std::vector<pid_t> live;
    for (const ProcStat& st : tree) {
      ours.insert(st.pid);
      if (st.state != 'Z') live.push_back(st.pid);
    }
    if (live.empty() || Clock::now() >= giveUp) {
      // One that died between the reaping above and the walk is a zombie of ours still.
      reapOrphans(self);
      return;
    }
    for (pid_t pid : live) {
      signalIfOurs(pid, sig, ours);
      if (sig == SIGTERM) signalIfOurs(pid, SIGCONT, ours);
    }
    if (sig == SIGTERM) {
      for (const auto until = std::min(Clock::now() + grace, giveUp);
           Clock::now() < until && anyLeft();) {
        std::this_thread::sleep_for(10ms);
        reapOrphans(self);
      }
      sig = SIGKILL;
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
}

bool Interrupted() { return interruptions().first.load() != 0; }

int Interruption() {
  Interruptions& in = interruptions();
  if (const int sig = in.first.load()) return sig;
  std::lock_guard lock(in.mu);
  if (in.first.load() == 0 && !sigisemptyset(&in.set)) {
    if (const int sig = takePendingLocked(in)) record(in, sig);
  }
  return in.first.load();
}

void Spare(pid_t pid) {
  Spared& s = spared();
  std::lock_guard lock(s.mu);
  s.pids.insert(pid);
}

bool IsSpared(pid_t pid) {
  Spared& s = spared();
  std::lock_guard lock(s.mu);
  return s.pids.contains(pid);
}

std::vector<pid_t> SparedProcesses() {
  const std::unordered_set<pid_t> now = sparedNow();
  return {now.begin(), now.end()};
}

void EndRunProcesses() {
  // An interruption ends everything, what was spared included.
  if (Interruption() != 0) {
    Spared& s = spared();
    std::lock_guard lock(s.mu);
    s.pids.clear();
  }
  // Cancelled contexts start nothing; a start that passed its context check
  // before is done once this lock is ours.
  Interrupt();
  { std::unique_lock barrier(EnvironmentLock()); }
  EndDescendants();
}

void InstallSignalHandling() {
  // Orphans of our children come to us instead of to init, so that the
  // descendant walk sees every process the run started. Without it (an old
  // kernel), the walk still finds all that have a living parent.
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // A closed standard output ends that write with EPIPE, not the program.
  ::signal(SIGPIPE, SIG_IGN);

  sigset_t set;
  sigemptyset(&set);
  bool any = false;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // Ignored at start (nohup, a background job's SIGINT): it stays ignored.
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaddset(&set, sig);
    any = true;
  }
  if (!any) return;
  ArmInterrupt();
  // Blocked here, the signals stay blocked in every thread started later and
  // come only to the waiting thread. Children start with an empty mask.
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  Interruptions& in = interruptions();
  {
    std::lock_guard lock(in.mu);
    in.set = set;
    // Read, a signal leaves the queue only under the lock (see Interruption);
    // without the descriptor, sigwait takes it a moment before it is recorded.
    in.signalFd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  }
  try {
    std::thread(watchSignals).detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(in.mu);
    sigemptyset(&in.set);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // the signals then end the process as before
  }
}

}  // namespace orvex::ostool
