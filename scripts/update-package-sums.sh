#!/usr/bin/env bash
# Writes the SHA256SUMS of an installation package: every file below the package
# root except the program's own bin/ directory, the list itself, its signature and
# the cluster inventory (the k8s task rewrites it, so a digest of it would fail
# after every install), in the form that `sha256sum -c` reads, paths relative to
# the root, in byte order.
# Run it whenever a file of package/ changes (a test fails while the list is stale).
#   scripts/update-package-sums.sh [--print] [PACKAGE_DIR]
# PACKAGE_DIR defaults to the repository's package/; --print writes the list to
# standard output instead of PACKAGE_DIR/SHA256SUMS.
set -euo pipefail
print=0
if [[ ${1:-} == --print ]]; then
  print=1
  shift
fi
root=${1:-$(cd "$(dirname "$0")/.." && pwd)/package}
cd "$root"
sums() {
  find . -mindepth 1 \( -path ./bin -o -path ./SHA256SUMS -o -path ./SHA256SUMS.sig \
    -o -path ./data/business-data/ansible/config \) -prune -o \( -type f -o -type l \) -printf '%P\0' |
    LC_ALL=C sort -z | xargs -0 --no-run-if-empty sha256sum --
}
if ((print)); then
  sums
else
  tmp=$(mktemp "${TMPDIR:-/tmp}/sha256sums.XXXXXX")
  trap 'rm -f "$tmp"' EXIT
  sums >"$tmp"
  chmod 644 "$tmp"
  mv "$tmp" SHA256SUMS
fi
