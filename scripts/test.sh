#!/usr/bin/env bash
# Does all the set-up on a fresh machine, builds, and runs every test: the unit
# tests and the end-to-end tests (the real binary in the sandbox with fake tools
# and real peers).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup-deps.sh
bash scripts/build.sh build

cd build
ctest --output-on-failure -j 2
