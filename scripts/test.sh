#!/usr/bin/env bash
# Does all the set-up on a fresh machine, builds, packs the release, and runs
# every test: the unit tests and the end-to-end tests (the real binary in the
# sandbox with fake tools and real peers, and the release archive unpacked),
# then the same under the sanitizers, then each fuzz target briefly from its
# corpus. The steps run one after the other, each with both cores to itself,
# but for the release's compile, which runs beside the tests at the lowest priority.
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

# The release compiles beside the tests, at the lowest priority, in what the
# end-to-end suite's waits on its fakes and peers leave of the cores; its archive's
# own tests run once it is packed. A session of its own, so that it ends whole.
release_log=$(mktemp "${TMPDIR:-/tmp}/orvex-release-log.XXXXXX")
setsid nice -n 19 bash -c 'start=$SECONDS; bash scripts/make-release.sh build-release/dist &&
  echo "test.sh: release (beside the tests): $((SECONDS - start)) s"' >"$release_log" 2>&1 &
release_bg=$!
stop_release_bg() {
  if [[ -n $release_bg ]]; then
    kill -TERM -- -"$release_bg" 2>/dev/null || true
    wait "$release_bg" 2>/dev/null || true
  fi
  rm -f "$release_log"
}
trap stop_release_bg EXIT

step "tests" ctest --test-dir build --output-on-failure -j 2 -LE release
rc=0
wait "$release_bg" || rc=$?
release_bg=
cat "$release_log"
((rc == 0)) || { echo "test.sh: packing the release failed (exit $rc)" >&2; exit 1; }
step "release tests" env ORVEX_RELEASE_DIR="$root/build-release/dist" \
  ctest --test-dir build --output-on-failure -L release
((quick)) && exit 0
step "sanitizers" bash scripts/sanitize.sh
step "fuzzing" bash scripts/fuzz.sh 20
