#!/usr/bin/env bash
# Builds the Release program and packs the installation package around it:
#   scripts/make-release.sh [OUT_DIR]        (default: dist)
# writes OUT_DIR/orvex-installer-<version>-linux-<arch>.tar.gz, which holds one
# directory of the same name: package/ with the stripped program at
# bin/orvex-installer and SHA256SUMS over every other file (sha256sum -c reads
# it in that directory). The same sources give the same bytes: names sorted,
# owner and group 0, every time stamp that of the last commit (or
# SOURCE_DATE_EPOCH), modes normalised, no extended attributes, gzip -n.
# The build directory is build-release (ORVEX_RELEASE_BUILD_DIR to change it).
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/dist}
build=${ORVEX_RELEASE_BUILD_DIR:-$root/build-release}
max_binary=5000000  # bytes

die() {
  echo "make-release: $*" >&2
  exit 1
}

# The one version, the one --version prints too.
version=$(sed -n 's/^project(orvex-installer VERSION \([0-9][0-9.]*\)[ )].*/\1/p' "$root/CMakeLists.txt")
[[ $version =~ ^[0-9]+(\.[0-9]+)*$ ]] || die "no 'project(orvex-installer VERSION x.y.z ...)' in CMakeLists.txt"
arch=$(uname -m)
name=orvex-installer-$version-linux-$arch

if [[ -n ${SOURCE_DATE_EPOCH:-} ]]; then
  epoch=$SOURCE_DATE_EPOCH
else
  epoch=$(git -C "$root" log -1 --format=%ct 2>/dev/null) ||
    die "not a git clone: set SOURCE_DATE_EPOCH to the time stamp the archive's files get"
fi
[[ $epoch =~ ^[0-9]+$ ]] || die "SOURCE_DATE_EPOCH must be seconds since 1970, got '$epoch'"

source "$root/scripts/ccache.sh"
# Source paths in the program (log records name their source line) are relative
# to the clone, so that where it was built does not show, nor change the bytes.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_CXX_FLAGS=-ffile-prefix-map=$root/=" -DORVEX_STATIC_DEPS=ON -DORVEX_SANITIZE= \
  -DORVEX_TESTS=OFF -DORVEX_BENCH=OFF -DORVEX_FUZZ=OFF "${launcher[@]}" >/dev/null
ninja -C "$build" orvex-installer

work=$(mktemp -d "${TMPDIR:-/tmp}/orvex-release.XXXXXX")
trap 'rm -rf "$work"' EXIT
pkg=$work/$name
mkdir "$pkg"
cp -R "$root/package/." "$pkg/"
rm -f "$pkg/SHA256SUMS"  # the sample's own; this one also covers the program
mkdir -p "$pkg/bin"
strip --strip-all -o "$pkg/bin/orvex-installer" "$build/orvex-installer"

size=$(stat -c %s "$pkg/bin/orvex-installer")
((size < max_binary)) || die "bin/orvex-installer is $size bytes, the limit is $max_binary"
said=$("$pkg/bin/orvex-installer" --version)
[[ $said == "orvex-installer version $version" ]] || die "the program says '$said', the archive is $version"

(cd "$pkg" && find . -type f ! -path ./SHA256SUMS -printf '%P\0' | sort -z | xargs -0 sha256sum --) \
  >"$work/SHA256SUMS"
mv "$work/SHA256SUMS" "$pkg/SHA256SUMS"

mkdir -p "$out"
archive=$(cd "$out" && pwd)/$name.tar.gz
tar --create --file=- --directory="$work" --format=gnu --sort=name \
  --owner=0 --group=0 --numeric-owner --mtime="@$epoch" --mode=u+rwX,go+rX,go-w \
  --no-acls --no-xattrs --no-selinux "$name" | gzip -9 -n >"$archive.tmp"
mv "$archive.tmp" "$archive"
echo "make-release: $archive ($(stat -c %s "$archive") bytes; bin/orvex-installer $size bytes)"
