#!/usr/bin/env bash
# Does all the set-up on a fresh machine, builds, packs the release, and runs
# every test: the unit tests and the end-to-end tests (the real binary in the
# sandbox with fake tools and real peers, and the release archive unpacked),
# then the same under the sanitizers, then each fuzz target briefly from its
# corpus. The steps run one after the other, each with both cores to itself.
#   scripts/test.sh [--quick]     (--quick: the normal build's tests only)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

quick=0
case ${1:-} in
  --quick) quick=1 ;;
  '') ;;
  *) echo "test.sh: unknown option '$1' (--quick)" >&2; exit 2 ;;
esac

# Runs a step and says how long it took.
step() {
  local TIMEFORMAT="test.sh: $1: %0R s"
  shift
  time "$@"
}

step "set-up" bash scripts/setup-deps.sh build test
# Tests and benchmarks on, whatever an earlier demo left in the cache.
step "build" bash scripts/build.sh build -DORVEX_TESTS=ON -DORVEX_BENCH=ON
step "release" bash scripts/make-release.sh build-release/dist
step "tests" env ORVEX_RELEASE_DIR="$root/build-release/dist" ctest --test-dir build --output-on-failure -j 2
((quick)) && exit 0
step "sanitizers" bash scripts/sanitize.sh
step "fuzzing" bash scripts/fuzz.sh 20
