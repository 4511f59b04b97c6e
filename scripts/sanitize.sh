#!/usr/bin/env bash
# Builds the project with the sanitizers and runs the tests under them:
#   asan  build-asan, address and undefined behaviour (with clang, which also
#         builds the fuzz targets there; see asan-build.sh): every unit test,
#         then the end-to-end suite on the sanitized orvex-installer;
#   tsan  build-tsan, thread: the unit tests of the code that runs threads (the
#         command runners, Serve, the timer, the context, the log and its rotating
#         sink, the k8s task's signal watcher, the waits of fenra and etcd).
#   scripts/sanitize.sh [asan] [tsan]     (default: both)
# Both builds are lean (-O1, line tables only, no benchmarks). In build-asan
# undefined behaviour always stops the program, also where the end-to-end fixtures
# run it with a clean environment (no UBSAN_OPTIONS). With both parts, build-tsan compiles at the
# lowest priority while the asan tests run, in what the end-to-end suite's waits
# on its fakes, peers and timers leave of the cores.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

parts=("$@")
((${#parts[@]})) || parts=(asan tsan)

source "$root/scripts/ccache.sh"
common=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" -DORVEX_BENCH=OFF
  -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST "${launcher[@]}")
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# Runs a step and says how long it took, in wall-clock and processor time.
timed() {
  local TIMEFORMAT="sanitize.sh: $1: %0R s (cpu %0U s user, %0S s sys)"
  shift
  time "$@"
}

tsan_build() {
  cmake -S "$root" -B build-tsan "${common[@]}" -DORVEX_SANITIZE=thread >/dev/null
  ninja -C build-tsan unit_threads
}

# The thread build started beside the asan tests, if any: its process group (a
# session of its own, so that it can be ended whole) and its log.
tsan_bg=
tsan_done=0
tsan_log=$root/build-tsan/build.log
stop_tsan_bg() {
  [[ -n $tsan_bg ]] || return 0
  kill -TERM -- -"$tsan_bg" 2>/dev/null || true
  wait "$tsan_bg" 2>/dev/null || true
}
trap stop_tsan_bg EXIT

run_asan() {
  source "$root/scripts/asan-build.sh"
  timed "asan build" ninja -C "$asan_build"
  if ((!tsan_done)) && [[ " ${parts[*]} " == *" tsan "* ]]; then
    mkdir -p build-tsan
    setsid nice -n 19 bash -c "set -euo pipefail; $(declare -p root common); $(declare -f tsan_build)
      start=\$SECONDS; tsan_build
      echo \"sanitize.sh: tsan build (beside the asan tests): \$((SECONDS - start)) s\"" >"$tsan_log" 2>&1 &
    tsan_bg=$!
  fi
  # The unit tests return from main, so LeakSanitizer checks them at exit.
  ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
    timed "asan unit tests" ctest --test-dir "$asan_build" -L unit --output-on-failure -j 2
  # The program ends through _Exit, which skips LeakSanitizer's exit check (and the
  # fixtures run it with a clean environment): the end-to-end runs catch memory
  # errors and undefined behaviour, not leaks.
  timed "asan end-to-end tests" ctest --test-dir "$asan_build" -L e2e --output-on-failure
}

# ThreadSanitizer maps its shadow memory at fixed addresses, which fails on kernels
# that randomise mmap with more bits ("unexpected memory mapping"); the test
# binaries then run with address randomisation off. They start with every signal
# at its default, as under ctest: a script's background job ignores SIGINT, and
# the runners' tests kill their shells with it.
tsan_run() {
  if [[ ${tsan_norandom:-} == 1 ]]; then
    env --default-signal setarch "$(uname -m)" -R "$@"
  else
    env --default-signal "$@"
  fi
}

run_tsan() {
  if [[ -n $tsan_bg ]]; then
    local rc=0
    wait "$tsan_bg" || rc=$?
    tsan_bg=
    if ((rc)); then
      cat "$tsan_log" >&2
      echo "sanitize.sh: tsan build failed (exit $rc)" >&2
      exit 1
    fi
    tail -n 1 "$tsan_log"
  else
    timed "tsan build" tsan_build
  fi
  local probe
  probe=$(build-tsan/tests/unit_threads --gtest_list_tests 2>&1 >/dev/null || true)
  tsan_norandom=0
  if grep -q 'unexpected memory mapping' <<<"$probe"; then
    tsan_norandom=1
    echo "sanitize.sh: this kernel needs address randomisation off for ThreadSanitizer"
  fi
  export TSAN_OPTIONS=second_deadlock_stack=1
  timed "tsan tests" tsan_run build-tsan/tests/unit_threads \
    --gtest_filter='ShellTest.*:ShellDeathTest.*:SignalsTest.*:SignalsDeathTest.*:ServeTest.*:StartInBackground*:RealTimerTest.*:StopSignalTest.*:ContextTest.*:LogTest.*:RotatingSinkTest.*:K8sTask.*:FenraWait.*:EtcdCheckerTest.*'
  tsan_done=1
}

for p in "${parts[@]}"; do
  case $p in
    asan) run_asan ;;
    tsan) run_tsan ;;
    *) echo "sanitize.sh: unknown part '$p' (asan, tsan)" >&2; exit 2 ;;
  esac
done
echo "sanitize.sh: ${parts[*]} passed"
