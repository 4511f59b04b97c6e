#!/usr/bin/env bash
# Sends SIGINT, SIGTERM and SIGHUP to a run, to the installer alone and to its
# whole process group, during the cluster script, a captured and a console
# kubectl, the MySQL wait and the fenra wait, TRIES times in all (default 300),
# in the sandbox with the fake tools. Reports how many tries left a process of
# the run behind or missed the "interrupted by" line. Then sends SIGTERM at
# MOMENTS random moments (default 100) of install platform and as many of
# install tavira, every kubectl call slowed, and reports how many did anything
# after the "interrupted by" line (an echo, a file, a call) or ended other than
# with status 143. Exits 1 when any try failed.
# Not part of CI: it takes minutes.
#   scripts/soak-signals.sh [TRIES [MOMENTS]]
#       (ORVEX_BINARY: default build/orvex-installer;
#        ORVEX_SOAK_WORKERS: tries at a time, default 3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tries=${1:-300}
moments=${2:-100}
[[ $tries =~ ^[1-9][0-9]*$ ]] || { echo "soak-signals.sh: TRIES must be a positive number, got '$tries'" >&2; exit 2; }
[[ $moments =~ ^[0-9]+$ ]] || { echo "soak-signals.sh: MOMENTS must be a number, got '$moments'" >&2; exit 2; }
binary=${ORVEX_BINARY:-$root/build/orvex-installer}
[[ -x $binary ]] || { echo "soak-signals.sh: no installer at $binary (build it first)" >&2; exit 2; }

report=$(mktemp /tmp/orvex-soak-report.XXXXXX)
trap 'rm -f "$report"' EXIT

# Runs one soak test of test_signals.py with the report in $report; says
# where to look when it did not run.
soak() {
  local test=$1
  shift
  : >"$report"
  env ORVEX_BINARY="$binary" ORVEX_SOAK_REPORT="$report" "$@" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider -p no:xdist "$root/tests/e2e/test_signals.py" \
    -k "$test" >/dev/null 2>&1 || true
  if [[ ! -s $report ]]; then
    echo "soak-signals.sh: the soak did not run (see: pytest $root/tests/e2e/test_signals.py -k $test)" >&2
    exit 2
  fi
}

failed=0
start=$SECONDS
soak test_soak_every_signal_target_and_phase ORVEX_SOAK_TRIES="$tries"
/usr/bin/python3 - "$report" "$((SECONDS - start))" <<'PY' || failed=1
import json, sys
r = json.load(open(sys.argv[1]))
print(f"{r['tries']} tries in {sys.argv[2]} s: {r['left_a_process']} left a process, "
      f"{r['missed_the_line']} missed the \"interrupted by\" line")
for f in r["failed"]:
    print(f"  {f['phase']}, {f['signal']} to the {f['target']}: status {f['status']}, left {f['left']}")
sys.exit(1 if r["failed"] else 0)
PY

if ((moments)); then
  start=$SECONDS
  soak test_soak_nothing_happens_after_the_interruption ORVEX_SOAK_MOMENTS="$moments"
  /usr/bin/python3 - "$report" "$((SECONDS - start))" <<'PY' || failed=1
import json, sys
r = json.load(open(sys.argv[1]))
print(f"{r['moments']} SIGTERMs at random moments of install platform and install tavira in {sys.argv[2]} s: "
      f"{len(r['failed'])} did work after the \"interrupted by\" line or ended other than with 143 "
      f"({r['ended_first']} runs ended before their signal)")
for f in r["failed"]:
    print(f"  install {f['task']}, SIGTERM at {f['delay']} s: {'; '.join(f['found'])[:300]}")
sys.exit(1 if r["failed"] else 0)
PY
fi
exit "$failed"
