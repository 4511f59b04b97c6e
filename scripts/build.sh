#!/usr/bin/env bash
# Configures and builds the project into a build directory (default: build),
# through ccache when it is installed (see scripts/ccache.sh).
#   scripts/build.sh [BUILD_DIR] [extra cmake arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build}
shift || true
case "$dir" in /*) ;; *) dir="$root/$dir" ;; esac
source "$root/scripts/ccache.sh"
# -g1 (line tables and function names) is what the log's stack traces and a
# backtrace need; full debug information took a quarter of the compile time.
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  "${launcher[@]}" "$@" >/dev/null
ninja -C "$dir"
