#!/usr/bin/env bash
# The main job on a fresh machine, as root: installs what building needs (the
# build set of setup-deps.sh, not the test tools), builds the program alone,
# lays out the sample installation package with the installer in it, and runs
#   orvex-installer install tavira --dry-run
# inside scripts/sandbox, so that nothing on this host changes: the tool links
# land in a throw-away overlay and firewall-cmd is a fake that only records its
# calls. Then it shows where the rendered files and dry-run.sh are, and what
# they hold (secrets masked on the screen; the files keep them).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

[[ $(id -u) == 0 ]] || { echo "demo: run as root (the sandbox mounts an overlay)" >&2; exit 1; }

build=${ORVEX_BUILD_DIR:-build}  # another build directory, if wanted
echo "demo: installing the build set only (the tests need: bash scripts/setup-deps.sh test)"
bash scripts/setup-deps.sh build
# Without the tests and benchmarks, whose libraries the build set leaves out;
# scripts/test.sh turns them on again in the same directory.
bash scripts/build.sh "$build" -DORVEX_TESTS=OFF -DORVEX_BENCH=OFF >/dev/null
case "$build" in /*) ;; *) build="$root/$build" ;; esac
echo "demo: built $build/orvex-installer"

demo=$(mktemp -d /tmp/orvex-demo.XXXXXX)
pkg=$demo/pkg
cp -r package "$pkg"
mkdir -p "$pkg/bin" "$demo/home" "$demo/fakes"
cp "$build/orvex-installer" "$pkg/bin/orvex-installer"

# Fakes first on PATH: whatever the installer runs by its bare name is recorded,
# not run. The recorder lives under /tmp, which the sandbox shares.
cp tests/e2e/fakes/recorder "$demo/fakes/recorder"
chmod 755 "$demo/fakes/recorder"
for tool in firewall-cmd kubectl helm docker sysctl; do
  ln -s recorder "$demo/fakes/$tool"
done

vip=${K8S_VIP:-192.0.2.10}
echo "demo: package laid out in $pkg"
echo "demo: running 'orvex-installer install tavira --dry-run' in the sandbox (K8S_VIP=$vip)"
echo

# A clean environment: documented defaults only, no configuration file of the
# operator's, so the run is the same on every machine.
env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME="$demo/home" \
  LANG=C.UTF-8 TERM="${TERM:-dumb}" K8S_VIP="$vip" FAKE_LOG="$demo/calls.jsonl" \
  scripts/sandbox --upper "$demo/overlay" --path-prepend "$demo/fakes" -- \
  "$pkg/bin/orvex-installer" install tavira --dry-run &
pid=$!  # the sandbox keeps this process id for the installer: its scratch is /tmp/<pid>
status=0
wait "$pid" || status=$?
scratch=/tmp/$pid

echo
if ((status != 0)); then
  echo "demo: the installer ended with status $status" >&2
  exit "$status"
fi

echo "== Rendered files and the dry-run script: $scratch"
ls -l "$scratch"
echo

# The script holds the database password; show it masked. These are the
# documented defaults of the secret keys (the clean environment sets no other).
secrets=(
  "Wuxbeln@5836"                      # DB_PASSWORD
  "tz419305"                          # REDIS_PASSWORD
  "Pemorst@4719"                      # HARBOR_ADMIN_PASSWORD
  "5e0a9f2d71c4b8e6a3d05f9b2c7e1a48"  # MERIDEL_APP_SECRET
  "8c1d47b2e09a5f36d4c8b71e2a90f5c3"  # VARRO_SIGNKEY
  "b47e02c9d8a16f53e2b9c07a4d61f8e5"  # VARRO_SIGNSECRET
)
script=$(<"$scratch/dry-run.sh")
for s in "${secrets[@]}"; do
  script=${script//"$s"/******}
done
echo "== $scratch/dry-run.sh (secrets shown as ******; run it against a cluster to apply):"
printf '%s\n' "$script"
echo

echo "== Host-side steps, made in the sandbox's overlay only"
echo "tool links ($demo/overlay/upper/usr/local/bin):"
ls -l "$demo/overlay/upper/usr/local/bin" 2>/dev/null | sed -n 's/^.* \(\S* -> .*\)$/  \1/p'
echo "commands the fakes recorded:"
if [[ -s $demo/calls.jsonl ]]; then
  /usr/bin/python3 -c '
import json, shlex, sys
for line in open(sys.argv[1], encoding="utf-8"):
    c = json.loads(line)
    print("  " + shlex.join([c["tool"], *c["args"]]))
' "$demo/calls.jsonl"
else
  echo "  (none)"
fi
echo
echo "demo: a rendered manifest, e.g.: less $(ls "$scratch"/db.yml_*.tmp 2>/dev/null | head -n 1)"
echo "demo: everything stays in $demo and $scratch; remove them when done"
