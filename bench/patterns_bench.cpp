// The name and address checks on 1 MiB values: a name whose last run is all
// digits, decided only at its end (the regex engine they replaced took about
// 10 s for 43 characters of this shape), an accepted name, and an address
// followed by a long run of digits, which the address check refuses at the
// fourth digit.

#include <benchmark/benchmark.h>

#include <string>

#include "installers/patterns.h"

namespace {

constexpr size_t kMiB = 1 << 20;

// 1 MiB of pieces, then a separator and `last`.
std::string pieces(const std::string& last) {
  std::string s;
  while (s.size() < kMiB) s += "a1b2c3d4-";
  s.resize(kMiB - last.size() - 1);
  if (s.back() == '-') s.back() = 'x';
  return s + "-" + last;
}

void BM_DNS(benchmark::State& state, std::string text, bool want) {
  for (auto _ : state) {
    if (orvex::installer::reDNS().Match(text) != want) state.SkipWithError("wrong answer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_IP(benchmark::State& state, std::string text) {
  for (auto _ : state) {
    if (orvex::installer::reIP().Match(text)) state.SkipWithError("wrong answer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK_CAPTURE(BM_DNS, refused_1MiB_last_run_digits, pieces("01"), false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DNS, accepted_1MiB, pieces("ab"), true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_IP, refused_1MiB_digits, "1.2.3." + std::string(kMiB - 6, '1'))->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
