#!/usr/bin/env bash
# What the preflight gate adds to `install tavira --dry-run` on the sample package:
# the dry run with the gate and with --skip-check, alternating, in the sandbox with
# fake tools (as root), each in a fresh overlay; medians and their ratio.
#   bench/gate_bench.sh [BUILD_DIR] [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${2:-21}
cd "$root"
# shellcheck source=scripts/sample-workdir.sh
source scripts/sample-workdir.sh
sample_workdir "$build" orvex-gate-bench

# Wall time of one sandboxed dry run, in microseconds.
dry_us() {
  rm -rf "$work/overlay"
  local t0=$EPOCHREALTIME
  env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME="$work/home" \
    K8S_VIP=192.0.2.10 FAKE_LOG="$work/calls.jsonl" NO_COLOR=1 \
    scripts/sandbox --upper "$work/overlay" --path-prepend "$work/fakes" -- \
    "$pkg/bin/orvex-installer" install tavira --dry-run "$@" >"$work/out" 2>&1 &
  local pid=$!  # the installer keeps it: its scratch folder is /tmp/<pid>
  wait "$pid" || { cat "$work/out" >&2; exit 1; }
  local t1=$EPOCHREALTIME
  rm -rf "/tmp/$pid"
  echo $(( ${t1/./} - ${t0/./} ))
}

median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

gate=() skip=()
for ((i = 0; i < runs; i++)); do
  gate+=("$(dry_us)")
  skip+=("$(dry_us --skip-check)")
done
g=$(printf '%s\n' "${gate[@]}" | median)
s=$(printf '%s\n' "${skip[@]}" | median)
echo "runs: $runs each, alternating"
printf 'install tavira --dry-run (with the gate):  %.1f ms median\n' "$(echo "$g / 1000" | bc -l)"
printf 'install tavira --dry-run --skip-check:     %.1f ms median\n' "$(echo "$s / 1000" | bc -l)"
printf 'the gate adds: %.1f %%\n' "$(echo "($g - $s) * 100 / $s" | bc -l)"
