#!/usr/bin/env bash
# Measures what bench/README.md reports: start-up beside kubectl and /bin/true, and
# the platform's dry run on the sample package (wall time, child processes, the
# share of time the program spends outside its children). Run as root; the dry
# run happens inside scripts/sandbox with fake tools.
#   scripts/perf-report.sh [BUILD_DIR]    (default: build-release, built here)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${1:-build-release}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
command -v strace >/dev/null || command -v perf >/dev/null || { apt-get update -q && apt-get install -y -q strace; }
[[ -x $build/orvex-installer ]] || bash scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=Release

# shellcheck source=scripts/sample-workdir.sh
source scripts/sample-workdir.sh
sample_workdir "$build" orvex-perf

# Mean wall time in milliseconds of N runs of a command.
mean_ms() {
  local n=$1; shift
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < n; i++)); do
    "$@" >/dev/null 2>&1 || { echo "perf-report: failed: $*" >&2; return 1; }
  done
  end=$(date +%s%N)
  echo $(((end - start) / n / 1000))e-3 | awk '{printf "%.2f", $1}'
}

n=${RUNS:-50}
echo "== start-up, mean of $n runs (ms)"
printf '%-32s %s\n' "/bin/true" "$(mean_ms "$n" /bin/true)"
printf '%-32s %s\n' "orvex-installer --help" "$(mean_ms "$n" "$pkg/bin/orvex-installer" --help)"
if command -v kubectl >/dev/null; then
  printf '%-32s %s\n' "kubectl --help" "$(mean_ms "$n" env HOME="$work/home" kubectl --help)"
fi
rm -rf /tmp/orvex-perf-none
for d in /tmp/[0-9]*; do [[ -d $d && -z $(ls -A "$d" 2>/dev/null) ]] && rmdir "$d" 2>/dev/null; done || true

echo
echo "== install tavira --dry-run on the sample package, in the sandbox"
run_dry() {
  local upper=$work/overlay-$1
  shift
  rm -rf "$upper"
  env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME="$work/home" \
    K8S_VIP=192.0.2.10 FAKE_LOG="$work/calls.jsonl" NO_COLOR=1 \
    scripts/sandbox --upper "$upper" --path-prepend "$work/fakes" -- "$@"
}
sandbox_ms=$(mean_ms 5 run_dry a /bin/true)
dry_ms=$(mean_ms 5 run_dry b "$pkg/bin/orvex-installer" install tavira --dry-run)
printf '%-32s %s\n' "sandbox alone (ms)" "$sandbox_ms"
printf '%-32s %s\n' "sandbox + dry run (ms)" "$dry_ms"

dry_env=(env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME="$work/home"
  K8S_VIP=192.0.2.10 FAKE_LOG="$work/calls2.jsonl" NO_COLOR=1)
dry_cmd=(scripts/sandbox --upper "$work/overlay-c" --path-prepend "$work/fakes" --
  "$pkg/bin/orvex-installer" install tavira --dry-run)

# Child processes and the time the installer spends outside them. The scheduler's
# fork, exec and exit events cost the program next to nothing; strace, the
# fallback where perf cannot record them, slows every system call the program
# makes and so overstates its share.
events=(-e sched:sched_process_fork -e sched:sched_process_exec -e sched:sched_process_exit)
if command -v perf >/dev/null && perf record -q "${events[@]}" -o "$work/probe.data" -- true >/dev/null 2>&1; then
  runs=${DRY_RUNS:-7}
  for ((i = 1; i <= runs; i++)); do
    rm -rf "$work/overlay-c"
    perf record -q "${events[@]}" -o "$work/perf.data" -- "${dry_env[@]}" "${dry_cmd[@]}" >"$work/out" 2>"$work/err"
    perf script -i "$work/perf.data" -F pid,tid,time,event,trace >"$work/events.$i" 2>/dev/null
  done
  children=$(grep -c ' bash -c ' "$work/err" || true)
  echo "child processes started by the installer: $children"
  grep -o ' bash -c .*' "$work/err" | sed 's/^ bash -c /    /'
  python3 - "$work"/events.* <<'PY'
import re, statistics, sys
line = re.compile(r"\s*(\d+)/(\d+)\s+([\d.]+):\s+sched:(sched_process_\w+):\s*(.*)")
shares, walls, insides = [], [], []
for path in sys.argv[1:]:
    # (process, thread, time, event, the rest)
    events = [(int(p), int(tid), float(t), e, rest) for p, tid, t, e, rest in
              (m.groups() for m in map(line.match, open(path)) if m)]
    # The sandbox execs into the installer in the same process.
    me, start = next((p, t) for p, tid, t, e, rest in events
                     if e == "sched_process_exec" and re.search(r"filename=\S*/orvex-installer ", rest))
    # The run ends with its main thread; its other threads (the relays, the
    # watchers) end earlier.
    end = next(t for p, tid, t, e, rest in events if e == "sched_process_exit" and p == tid == me and t > start)
    forked = {int(re.search(r"child_pid=(\d+)", rest)[1]): t for p, tid, t, e, rest in events
              if e == "sched_process_fork" and p == me and t > start}
    execed = {p for p, tid, t, e, rest in events if e == "sched_process_exec"}
    exited = {p: t for p, tid, t, e, rest in events if e == "sched_process_exit" and p == tid}
    # Threads fork too but never exec; a child's span runs from its fork to its exit.
    spans = sorted((forked[c], exited[c]) for c in forked if c in execed and c in exited)
    inside, reach = 0.0, start
    for a, b in spans:
        a = max(a, reach)
        if b > a:
            inside += b - a
            reach = b
    wall = end - start
    walls.append(wall); insides.append(inside); shares.append(100 * (wall - inside) / wall)
    print(f"  run: {len(spans)} children, installer wall {wall*1000:.1f} ms, {inside*1000:.1f} ms in children, "
          f"own share {shares[-1]:.1f} %")
print(f"median of {len(shares)} runs: installer wall {statistics.median(walls)*1000:.1f} ms, "
      f"{statistics.median(insides)*1000:.1f} ms in children, own {statistics.median([w - i for w, i in zip(walls, insides)])*1000:.1f} ms, "
      f"own share {statistics.median(shares):.1f} % (perf sched events)")
PY
  exit 0
fi

echo "(perf cannot record scheduler events here: falling back to strace, which overstates the own share)"
# Child processes and the time spent in them, from the main process's own view:
# from each spawn (clone/vfork) to the wait that reaps it.
strace -f -ttt -e trace=clone,clone3,vfork,wait4,execve -o "$work/trace" \
  "${dry_env[@]}" "${dry_cmd[@]}" >"$work/out" 2>"$work/err"
children=$(grep -c ' bash -c ' "$work/err" || true)
echo "child processes started by the installer: $children"
grep -o ' bash -c .*' "$work/err" | sed 's/^ bash -c /    /'
python3 - "$work/trace" <<'PY'
import re, sys
lines = open(sys.argv[1]).read().splitlines()
stamp = re.compile(r"(\d+)\s+([\d.]+)\s+(.*)")
spawn, reap, times = {}, {}, {}
# The sandbox execs into the installer in the same process: count only from there.
start = max(float(stamp.match(l)[2]) for l in lines
            if re.search(r'execve\("[^"]*/orvex-installer"', l) and stamp.match(l))
lines = [l for l in lines if stamp.match(l) and float(stamp.match(l)[2]) >= start]
for l in lines:
    m = stamp.match(l)
    if not m:
        continue
    pid, t, rest = int(m[1]), float(m[2]), m[3]
    times.setdefault(pid, []).append(t)
    ret = re.search(r"= (\d+)$", rest)
    if not ret:
        continue
    value = int(ret[1])
    if re.match(r"(clone3?|vfork)\(|<\.\.\. (clone3?|vfork) resumed>", rest) and value > 0:
        spawn[value] = (pid, t)
    elif re.match(r"wait4\(|<\.\.\. wait4 resumed>", rest) and value > 0:
        reap[value] = t
by_parent = {}
for child, (parent, t0) in spawn.items():
    if child in reap:
        by_parent.setdefault(parent, []).append((t0, reap[child]))
# The installer is the process that reaped the most children.
parent, spans = max(by_parent.items(), key=lambda kv: len(kv[1]))
wall = max(times[parent]) - min(times[parent])
inside = sum(b - a for a, b in spans)
print(f"installer: {len(spans)} children reaped; traced wall time {wall*1000:.1f} ms, "
      f"{inside*1000:.1f} ms of it in children; own share {100*(wall-inside)/wall:.1f} %")
PY
