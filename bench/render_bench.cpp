// Renders a 64 MiB template holding 40 keys, side by side with envsubst over the
// same text (written with ${KEY}) and with cp of the file. Every run is a fresh
// process, so wall time, CPU time and peak resident memory (ru_maxrss) compare
// alike. Internal modes: "--render-once IN OUT", "--measure REPORT PROGRAM ARGS...".

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "deploy/templating.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using orvex::common::ConfigMap;

constexpr size_t kTemplateBytes = size_t{64} << 20;
constexpr int kKeys = 40;

std::string keyName(int i) { return fmt::format("ORVEX_BENCH_KEY_{:02}", i); }

ConfigMap benchMap() {
  ConfigMap m;
  for (int i = 0; i < kKeys; ++i) m[keyName(i)] = fmt::format("registry.local/component-{:02}:1.3.{}", i, i);
  return m;
}

// A manifest-like text: a placeholder every few dozen bytes, keys spread evenly.
// The same text goes to `braces` with "{{KEY}}" and to `dollars` with "${KEY}".
void writeTemplates(const std::string& braces, const std::string& dollars) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> pick(0, kKeys - 1);
  std::ofstream outB(braces, std::ios::binary), outD(dollars, std::ios::binary);
  size_t written = 0;
  while (written < kTemplateBytes) {
    int k[4];
    for (int& i : k) i = pick(rng);
    auto block = [&](const char* open, const char* close) {
      auto ph = [&](int i) { return open + keyName(k[i]) + close; };
      return "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: app-" + ph(0) + "\n  namespace: " + ph(1) +
             "\nspec:\n  replicas: 1\n  template:\n    spec:\n      containers:\n        - name: app\n"
             "          image: " + ph(2) + "\n          env:\n            - name: ENDPOINT\n              value: \"http://" +
             ph(3) + ":8080/api\"\n---\n";
    };
    const std::string b = block("{{", "}}");
    outB << b;
    outD << block("${", "}");
    written += b.size();
  }
}

struct Outcome {
  bool ok = false;
  long maxRssKiB = 0;
  double cpuMs = 0;  // user + system time of the measured program
};

std::string self() { return fs::read_symlink("/proc/self/exe"); }

// Runs `args` through "--measure" in a fresh process of this program, so that
// the measured program's peak memory is its own and not that of the benchmark
// process it was started from. Standard input and output are redirected when
// `in` and `out` are given.
Outcome measure(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& in,
                const std::string& out, const std::string& report) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!in.empty()) posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  if (!out.empty()) posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> all = {self(), "--measure", report};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (const auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), env.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  Outcome o;
  std::ifstream(report) >> o.maxRssKiB >> o.cpuMs;
  o.ok = true;
  return o;
}

// The "--measure REPORT PROGRAM ARGS..." side: runs the program and writes its
// peak resident memory (KiB) and CPU time (ms) to REPORT.
int measured(int argc, char** argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(argv[3], argv + 3);
    ::_exit(127);
  }
  int status = 0;
  rusage ru{};
  if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid) return 1;
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  std::ofstream(argv[2]) << ru.ru_maxrss << " " << ms(ru.ru_utime) + ms(ru.ru_stime) << "\n";
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

struct Workload {
  std::string dir, braces, dollars, out, report;
  std::vector<std::string> envsubstEnv;

  std::vector<std::string> renderArgs() const { return {self(), "--render-once", braces, out}; }
  std::vector<std::string> envsubstArgs() const { return {"envsubst"}; }
  std::vector<std::string> cpArgs() const { return {"cp", braces, out}; }
};

void runCase(benchmark::State& state, const Workload& w, const std::vector<std::string>& args,
             const std::vector<std::string>& env, const std::string& in, const std::string& out) {
  long peak = 0;
  double cpu = 0;
  for (auto _ : state) {
    Outcome o = measure(args, env, in, out, w.report);
    if (!o.ok) {
      state.SkipWithError("the measured program failed");
      break;
    }
    peak = std::max(peak, o.maxRssKiB);
    cpu += o.cpuMs;
    state.PauseTiming();
    fs::remove(w.out);
    state.ResumeTiming();
  }
  const double size = static_cast<double>(fs::file_size(w.braces));
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<double>(state.iterations()) * size));
  state.counters["cpu_ms"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
  state.counters["file_MiB"] = size / (1 << 20);
}

int renderOnce(const char* in, const char* out) {
  orvex::Error err = orvex::common::RenderTo(in, out, benchMap());
  if (err) std::cerr << err << "\n";
  return err ? 1 : 0;
}

bool sameFiles(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
  }
  return !fa && !fb;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--render-once") return renderOnce(argv[2], argv[3]);
  if (argc >= 4 && std::string(argv[1]) == "--measure") return measured(argc, argv);

  char tmpl[] = "/tmp/orvex-render-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  Workload w;
  w.dir = tmpl;
  w.braces = w.dir + "/template.yaml";
  w.dollars = w.dir + "/template.envsubst";
  w.out = w.dir + "/out";
  w.report = w.dir + "/report";
  writeTemplates(w.braces, w.dollars);
  for (const auto& [k, v] : benchMap()) w.envsubstEnv.push_back(k + "=" + v);
  if (const char* path = std::getenv("PATH")) w.envsubstEnv.push_back(std::string("PATH=") + path);

  // Both must produce the same text, or the comparison means nothing.
  const std::string rendered = w.dir + "/rendered";
  bool same = measure({self(), "--render-once", w.braces, rendered}, {}, "", "", w.report).ok &&
              measure(w.envsubstArgs(), w.envsubstEnv, w.dollars, w.out, w.report).ok && sameFiles(rendered, w.out);
  fs::remove(rendered);
  fs::remove(w.out);
  if (!same) {
    std::cerr << "render and envsubst disagree\n";
    fs::remove_all(w.dir);
    return 1;
  }

  // Wall times on a shared machine drift from one second to the next: five
  // repetitions each, and the median is the figure to compare.
  benchmark::RegisterBenchmark("render/PrepareFile", [&](benchmark::State& s) {
    runCase(s, w, w.renderArgs(), {}, "", "");
  })->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("render/envsubst", [&](benchmark::State& s) {
    runCase(s, w, w.envsubstArgs(), w.envsubstEnv, w.dollars, w.out);
  })->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("render/cp", [&](benchmark::State& s) {
    runCase(s, w, w.cpArgs(), {}, "", "");
  })->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(w.dir);
  return 0;
}
