#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz in build-asan, the clang build with
# the address and undefined-behaviour sanitizers that sanitize.sh's asan part
# shares (see asan-build.sh), and runs each for SECONDS from its corpus.
# Fails when a target finds a crash, a leak or a broken property; the input that
# did it is left in build-asan/fuzz/artifacts/<target>/.
#   scripts/fuzz.sh [SECONDS] [TARGET...]     (default: 20 seconds, every target)
# New inputs that reach new code go to build-asan/fuzz/corpus/<target>; the seeds
# in tests/fuzz/corpus/<target> are only read.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

seconds=${1:-20}
[[ $seconds =~ ^[1-9][0-9]*$ ]] || { echo "fuzz.sh: SECONDS must be a positive number, got '$seconds'" >&2; exit 2; }
shift || true
all=(render place host_list images config_file shell_quote patterns)
targets=("$@")
((${#targets[@]})) || targets=("${all[@]}")
for t in "${targets[@]}"; do
  [[ -f $root/tests/fuzz/${t}_fuzz.cpp ]] || { echo "fuzz.sh: no target '$t' (have: ${all[*]})" >&2; exit 2; }
done

source "$root/scripts/asan-build.sh"
((asan_fuzz)) || { echo "fuzz.sh: needs clang 15 or later with its runtime (Debian: clang-16 libclang-rt-16-dev)" >&2; exit 2; }
build=$asan_build
cxx=$asan_cxx
major=$("$cxx" -dumpversion | cut -d. -f1)
start=$SECONDS
ninja -C "$build" "${targets[@]/%/_fuzz}"
echo "fuzz.sh: built in $((SECONDS - start)) s with $cxx"

export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
if [[ -z ${ASAN_SYMBOLIZER_PATH:-} ]]; then
  for s in "llvm-symbolizer-${major}" llvm-symbolizer; do
    if command -v "$s" >/dev/null; then
      ASAN_SYMBOLIZER_PATH=$(command -v "$s")
      export ASAN_SYMBOLIZER_PATH
      break
    fi
  done
fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/orvex-fuzz.XXXXXX")
# Ends the fuzzers still running when the script stops early.
cleanup() {
  local running
  running=$(jobs -pr)
  [[ -z $running ]] || kill $running 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# Fuzzes one target; its exit code goes to $build/fuzz/logs/<target>.rc.
fuzz_one() {
  local t=$1 corpus=$build/fuzz/corpus/$1 artifacts=$build/fuzz/artifacts/$1
  local log=$build/fuzz/logs/$1.log rc=0
  TMPDIR=$scratch "$build/tests/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=300 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" "$root/tests/fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
  echo "$rc" >"$build/fuzz/logs/$t.rc"
}

# One target a core at a time: each still gets SECONDS of a core to itself.
slots=$(nproc)
for t in "${targets[@]}"; do
  mkdir -p "$build/fuzz/corpus/$t" "$build/fuzz/artifacts/$t" "$build/fuzz/logs"
  rm -f "$build/fuzz/logs/$t.rc"
  while (($(jobs -rp | wc -l) >= slots)); do wait -n || true; done
  echo "fuzz.sh: $t for ${seconds} s"
  fuzz_one "$t" &
done
wait

failed=()
for t in "${targets[@]}"; do
  log=$build/fuzz/logs/$t.log
  rc=$(cat "$build/fuzz/logs/$t.rc" 2>/dev/null || echo "?")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 || true)
  if [[ $rc == 0 ]]; then
    echo "fuzz.sh: $t ok: ${runs:-?} runs, ${cov:-cov: ?}, corpus $(find "$build/fuzz/corpus/$t" -type f | wc -l) files"
  else
    failed+=("$t")
    echo "fuzz.sh: $t FAILED (exit $rc); the last lines of $log:" >&2
    tail -n 60 "$log" >&2
  fi
done

if ((${#failed[@]})); then
  echo "fuzz.sh: findings in: ${failed[*]} (inputs in $build/fuzz/artifacts/)" >&2
  exit 1
fi
echo "fuzz.sh: ${#targets[@]} targets ran ${seconds} s each without a finding"
