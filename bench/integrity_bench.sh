#!/usr/bin/env bash
# The integrity part of `orvex-installer check` on packages with large files,
# side by side in one run with `openssl dgst -sha256` and `sha256sum -c`:
#   one 2 GiB file:       check against openssl dgst of that file, and sha256sum -c;
#   four 512 MiB files:   check against openssl dgst of the four one after another
#                         (one process, one core), and sha256sum -c.
# Peak memory of check in both through /usr/bin/time -v. The files are made under
# /tmp (random bytes, read once before timing so that every program hashes from
# the page cache) and removed at the end. Not part of CI: it takes minutes.
#   bench/integrity_bench.sh [BUILD_DIR] [RUNS]     (default: build, 5)
# check starts no process and writes nothing but its empty scratch directory
# /tmp/<pid> (removed here) and the package's bin/logs, so it runs outside the sandbox.
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-5}
work=$(mktemp -d /tmp/orvex-integrity-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

config=(env -i PATH=/usr/bin:/bin HOME="$work" K8S_VIP=192.0.2.10 NO_COLOR=1)

# $1: package directory; the rest: files to make in data/chart as NAME:MiB.
lay_out() {
  local pkg=$1
  shift
  cp -r "$root/package" "$pkg"
  mkdir -p "$pkg/bin"
  cp "$build/orvex-installer" "$pkg/bin/orvex-installer"
  for spec in "$@"; do
    head -c "$((${spec#*:} << 20))" /dev/urandom >"$pkg/data/chart/${spec%%:*}"
  done
  bash "$root/scripts/update-package-sums.sh" "$pkg"
  cat "$pkg"/data/chart/* >/dev/null
}

# Wall seconds of one command (stdout and stderr dropped).
timed() {
  local t0=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; return 1; }
  echo "$EPOCHREALTIME - $t0" | bc
}

# check of the package in $PWD; prints its wall seconds.
check_once() {
  local t0=$EPOCHREALTIME status=0
  "${config[@]}" "$PWD/bin/orvex-installer" check --mod tavira --output json >"$work/out.json" 2>/dev/null &
  local pid=$!
  wait "$pid" || status=$?
  local t1=$EPOCHREALTIME
  rmdir "/tmp/$pid" 2>/dev/null || true
  ((status == 0)) || { echo "check failed:" >&2; cat "$work/out.json" >&2; return 1; }
  echo "$t1 - $t0" | bc
}

peak_kib() {
  "${config[@]}" /usr/bin/time -v "$PWD/bin/orvex-installer" check --mod tavira --output json 2>&1 >/dev/null |
    sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p'
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

# $1: title; $2: package; the rest: the files openssl hashes.
bench() {
  local title=$1 pkg=$2
  shift 2
  cd "$pkg"
  : >"$work/check.t"
  : >"$work/openssl.t"
  : >"$work/sums.t"
  for ((i = 0; i < runs; i++)); do
    check_once >>"$work/check.t"
    timed openssl dgst -sha256 "$@" >>"$work/openssl.t"
    timed sha256sum -c --quiet SHA256SUMS >>"$work/sums.t"
  done
  local c o s
  c=$(median <"$work/check.t")
  o=$(median <"$work/openssl.t")
  s=$(median <"$work/sums.t")
  echo "== $title ($runs runs, medians; load average before: $load)"
  printf '  orvex-installer check:   %6.3f s   (runs: %s)\n' "$c" "$(tr '\n' ' ' <"$work/check.t")"
  printf '  openssl dgst -sha256:    %6.3f s   (runs: %s)\n' "$o" "$(tr '\n' ' ' <"$work/openssl.t")"
  printf '  sha256sum -c SHA256SUMS: %6.3f s   (runs: %s)\n' "$s" "$(tr '\n' ' ' <"$work/sums.t")"
  printf '  check / openssl: %.3f   check / sha256sum: %.3f\n' "$(echo "$c / $o" | bc -l)" "$(echo "$c / $s" | bc -l)"
  printf '  peak memory of check: %s KiB\n' "$(peak_kib)"
  cd "$work"
}

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')," \
  "SHA extensions: $(grep -q -m1 -w sha_ni /proc/cpuinfo && echo yes || echo no)"
load=$(cut -d' ' -f1-3 /proc/loadavg)
lay_out "$work/one" big.tar:2048
bench "sample package + one 2 GiB file" "$work/one" "$work/one/data/chart/big.tar"
rm -rf "$work/one"

load=$(cut -d' ' -f1-3 /proc/loadavg)
lay_out "$work/four" a.tar:512 b.tar:512 c.tar:512 d.tar:512
bench "sample package + four 512 MiB files (openssl: the four one after another)" "$work/four" \
  "$work/four"/data/chart/{a,b,c,d}.tar
