// Cost of running `bash -c true` through BashEasy against the least a C program
// needs for the same (posix_spawnp + waitpid). Echo lines go to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "host/context.h"
#include "host/shell.h"
#include "host/transcript.h"

extern char** environ;

namespace {

using orvex::ostool::Context;
using Clock = std::chrono::steady_clock;

int bareSpawn() {
  char bash[] = "bash", dashC[] = "-c", cmd[] = "true";
  char* argv[] = {bash, dashC, cmd, nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "bash", nullptr, nullptr, argv, environ) != 0) return -1;
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_BareSpawn(benchmark::State& state) {
  for (auto _ : state) {
    if (bareSpawn() != 0) state.SkipWithError("bash -c true failed");
  }
}

void BM_BashEasy(benchmark::State& state) {
  const Context ctx = Context::Background();
  for (auto _ : state) {
    if (orvex::ostool::BashEasy(ctx, "true").code != 0) state.SkipWithError("bash -c true failed");
  }
}

// A context that can end: one watcher thread per run.
void BM_BashEasyCancellable(benchmark::State& state) {
  auto [ctx, cancel] = orvex::ostool::WithCancel(Context::Background());
  for (auto _ : state) {
    if (orvex::ostool::BashEasy(ctx, "true").code != 0) state.SkipWithError("bash -c true failed");
  }
  cancel();
}

void BM_BashString(benchmark::State& state) {
  const Context ctx = Context::Background();
  for (auto _ : state) {
    if (orvex::ostool::BashString(ctx, "true").code != 0) state.SkipWithError("bash -c true failed");
  }
}

// Both in turn within one loop, so that load on the machine weighs on both alike;
// "ratio" is BashEasy's time over the bare spawn's.
void sideBySide(benchmark::State& state) {
  const Context ctx = Context::Background();
  Clock::duration bare{}, ours{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    int a = bareSpawn();
    auto t1 = Clock::now();
    int b = orvex::ostool::BashEasy(ctx, "true").code;
    auto t2 = Clock::now();
    if (a != 0 || b != 0) state.SkipWithError("bash -c true failed");
    bare += t1 - t0;
    ours += t2 - t1;
  }
  using us = std::chrono::duration<double, std::micro>;
  const double n = static_cast<double>(state.iterations());
  state.counters["bare_us"] = us(bare).count() / n;
  state.counters["BashEasy_us"] = us(ours).count() / n;
  state.counters["ratio"] = us(ours).count() / us(bare).count();
}

void BM_SideBySide(benchmark::State& state) { sideBySide(state); }

// The same while a run keeps its transcript: BashEasy's streams, which went to
// /dev/null, come back through pipes into the transcript.
void BM_SideBySideTranscript(benchmark::State& state) {
  char dir[] = "/tmp/orvex-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  if (orvex::ostool::transcript::Open(std::string(dir) + "/run.log", "bench")) {
    state.SkipWithError("transcript not opened");
  } else {
    sideBySide(state);
  }
  orvex::ostool::transcript::Discard();
  ::rmdir(dir);
}

BENCHMARK(BM_BareSpawn)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BashEasy)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BashEasyCancellable)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BashString)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SideBySide)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3.0);
BENCHMARK(BM_SideBySideTranscript)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, 2);
    close(null);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
