#!/usr/bin/env bash
# Does all the set-up on a fresh machine, builds, and runs every test: the unit
# tests and the end-to-end tests (the real binary in the sandbox with fake tools
# and real peers), then the same under the sanitizers, then each fuzz target
# briefly from its corpus.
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

step "set-up" bash scripts/setup-deps.sh
step "build" bash scripts/build.sh build
step "tests" ctest --test-dir build --output-on-failure -j 2
((quick)) && exit 0
step "sanitizers" bash scripts/sanitize.sh
step "fuzzing" bash scripts/fuzz.sh 20
