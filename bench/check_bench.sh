#!/usr/bin/env bash
# `orvex-installer check` of the whole sample package beside `sha256sum -c
# SHA256SUMS` of the same package, alternating, in one run.
#   bench/check_bench.sh [BUILD_DIR] [RUNS]
# check starts no process and writes nothing but its empty scratch directory
# /tmp/<pid> (removed here) and the package's bin/logs, so it runs outside the sandbox.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${2:-50}
work=$(mktemp -d /tmp/orvex-check-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
pkg=$work/pkg
cp -r "$root/package" "$pkg"
mkdir -p "$pkg/bin"
cp "$build/orvex-installer" "$pkg/bin/orvex-installer"
bash "$root/scripts/update-package-sums.sh" "$pkg"

# Every task, every switch on: each file of the package is read and rendered.
config=(env -i PATH=/usr/bin:/bin HOME="$work" K8S_VIP=192.0.2.10 NFS_HOST=192.0.2.20
  IRLO_ENABLED=1 PEMBA_ENABLED=1 VARRO_INSTALL=1 MASTERS=192.0.2.10,192.0.2.11,192.0.2.12
  'BUSINESS_MASTERS=[{"host":"192.0.2.10","username":"root","password":"pw"}]')
mods=k8s,etcd,tavira,mysql-cluster,nfs,varro,fenra,pipeline

cd "$pkg"
check_total=0 sums_total=0 inner_total=0
for ((i = 0; i < runs; i++)); do
  t0=$EPOCHREALTIME
  "${config[@]}" "$pkg/bin/orvex-installer" check --mod "$mods" --output json >"$work/out.json" &
  pid=$!
  wait "$pid" || true
  t1=$EPOCHREALTIME
  rmdir "/tmp/$pid" 2>/dev/null || true
  sha256sum -c --quiet SHA256SUMS
  t2=$EPOCHREALTIME
  check_total=$(echo "$check_total + $t1 - $t0" | bc)
  sums_total=$(echo "$sums_total + $t2 - $t1" | bc)
  inner_total=$((inner_total + $(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["ms"])' "$work/out.json")))
done
files=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["files"])' "$work/out.json")
echo "files checked by check: $files, listed in SHA256SUMS: $(wc -l <"$pkg/SHA256SUMS")"
echo "runs: $runs"
echo "orvex-installer check: $(echo "scale=2; $check_total * 1000 / $runs" | bc) ms mean"
echo "  of which inside check (its own \"ms\"): $(echo "scale=2; $inner_total / $runs" | bc) ms mean"
echo "sha256sum -c:          $(echo "scale=2; $sums_total * 1000 / $runs" | bc) ms mean"
echo "ratio: $(echo "scale=2; $check_total / $sums_total" | bc)"
