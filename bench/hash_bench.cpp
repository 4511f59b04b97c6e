// HashFiles on one 512 MiB file from the page cache, one thread, at several read
// sizes; the figure that chose the default read size (HashOptions::bufferSize).
//   BUILD_DIR/bench/hash_bench

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "host/file_hash.h"

namespace {

// 512 << 20 is 536870912 bytes, a whole number of the 1 MiB blocks benchFile writes (131072 words
// of 8 bytes), so 512 rounds end exactly at this size.
constexpr size_t kFileBytes = size_t{512} << 20;

// The static initialiser writes the file on the first call only; later calls, main's removal
// included, get the same path back.
const std::string& benchFile() {
  static const std::string path = [] {
    std::string p = "/tmp/orvex-hash-bench." + std::to_string(::getpid());
    std::ofstream out(p, std::ios::binary);
    std::mt19937_64 gen(7);
    std::vector<std::uint64_t> block(1 << 17);
    for (size_t done = 0; done < kFileBytes; done += block.size() * 8) {
      for (auto& w : block) w = gen();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
    return p;
  }();
  return path;
}

void BM_HashFile(benchmark::State& state) {
  // Fetched ahead of the loop, so that writing the file does not count as hashing time.
  const std::string& path = benchFile();
  orvex::ostool::HashOptions opts;
  opts.threads = 1;
  // The argument is in KiB: 64 becomes 64 << 10 = 65536 bytes.
  opts.bufferSize = static_cast<size_t>(state.range(0)) << 10;
  for (auto _ : state) {
    auto d = orvex::ostool::HashFiles({path}, opts);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_HashFile)->Arg(64)->Arg(256)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::remove(benchFile().c_str());
  return 0;
}
