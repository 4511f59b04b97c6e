#!/usr/bin/env bash
# `orvex-installer support-bundle` of the sample package after the demo's dry run,
# with no cluster to ask (the fresh overlay has no /usr/local/bin/kubectl, so the
# one cluster call fails at once), in the sandbox as root: median wall time, the
# sandbox's own start included, and the archive's size.
#   bench/bundle_bench.sh [BUILD_DIR] [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${2:-21}
cd "$root"
# shellcheck source=scripts/sample-workdir.sh
source scripts/sample-workdir.sh
sample_workdir "$build" orvex-bundle-bench

sandboxed() {
  rm -rf "$work/overlay"
  env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME="$work/home" \
    K8S_VIP=192.0.2.10 FAKE_LOG="$work/calls.jsonl" NO_COLOR=1 \
    scripts/sandbox --upper "$work/overlay" --path-prepend "$work/fakes" -- \
    "$pkg/bin/orvex-installer" "$@" >"$work/out" 2>&1 &
  local pid=$!
  wait "$pid" || { cat "$work/out" >&2; exit 1; }
}

sandboxed install tavira --dry-run  # the demo's run; its scratch folder stays for the bundle

median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

# The sandbox's own cost, alternating with the bundle: the same run of --version.
times=() base=()
for ((i = 0; i < runs; i++)); do
  t0=$EPOCHREALTIME
  sandboxed support-bundle --output "$work/bundle-$i.tar.gz"
  t1=$EPOCHREALTIME
  cp "$work/out" "$work/bundle.out"
  sandboxed --version
  t2=$EPOCHREALTIME
  times+=($(( ${t1/./} - ${t0/./} )))
  base+=($(( ${t2/./} - ${t1/./} )))
done
median=$(printf '%s\n' "${times[@]}" | median)
b=$(printf '%s\n' "${base[@]}" | median)
members=$(tar -tzf "$work/bundle-0.tar.gz" | wc -l)
echo "runs: $runs"
printf 'support-bundle, no cluster: %.1f ms median (goal: under 2000 ms)\n' "$(echo "$median / 1000" | bc -l)"
printf 'the sandbox alone (--version):  %.1f ms median\n' "$(echo "$b / 1000" | bc -l)"
echo "archive: $(stat -c %s "$work/bundle-0.tar.gz") bytes, $members members"
echo "last line: $(tail -1 "$work/bundle.out")"
