# Sourced by sanitize.sh and fuzz.sh: configures build-asan, the one build with
# the address and undefined-behaviour sanitizers (-O1 -g1, no benchmarks). With
# clang 15 or later it also holds the libFuzzer targets, so the unit tests, the
# sanitized program and the fuzz targets share one compile of the libraries
# (which then carry the fuzzers' coverage instrumentation, harmless elsewhere).
# Without such a clang it is built with the default compiler and no fuzz targets.
# Sets asan_build, asan_cxx and asan_fuzz (1 when the fuzz targets are in it).
source "$root/scripts/ccache.sh"
asan_build=$root/build-asan

# The code uses std::source_location, which clang builds only from version 15 on.
asan_cxx=''
for c in clang++-19 clang++-18 clang++-17 clang++-16 clang++-15 clang++; do
  command -v "$c" >/dev/null || continue
  if (($("$c" -dumpversion | cut -d. -f1) >= 15)); then asan_cxx=$(command -v "$c"); break; fi
done
asan_fuzz=0
asan_env=()
if [[ -n $asan_cxx ]]; then
  asan_fuzz=1
  asan_env=(CC="${asan_cxx/clang++/clang}" CXX="$asan_cxx")
fi
want=${asan_cxx:-$(command -v "${CXX:-c++}")}
if [[ -f $asan_build/CMakeCache.txt ]] && ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$want" "$asan_build/CMakeCache.txt"; then
  rm -rf "$asan_build"  # made with another compiler
fi
env "${asan_env[@]}" cmake -S "$root" -B "$asan_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" -DORVEX_BENCH=OFF -DORVEX_TESTS=ON -DORVEX_FUZZ=$asan_fuzz \
  -DORVEX_SANITIZE=address,undefined -DCMAKE_CXX_FLAGS=-fno-sanitize-recover=undefined \
  -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST "${launcher[@]}" >/dev/null
