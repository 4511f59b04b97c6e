#!/usr/bin/env bash
# Builds the Release program and packs the installation package around it:
#   scripts/make-release.sh [--sign KEY.pem] [OUT_DIR]        (default: dist)
# writes OUT_DIR/orvex-installer-<version>-linux-<arch>.tar.gz, which holds one
# directory of the same name: package/ with the stripped program at
# bin/orvex-installer and SHA256SUMS over every other file but the cluster
# inventory, which the k8s task rewrites (sha256sum -c reads it in that
# directory). With --sign, SHA256SUMS.sig beside it: the Ed25519 signature of
# SHA256SUMS by the private key KEY.pem (openssl pkeyutl -sign -rawin). The same sources give the same bytes: names sorted,
# owner and group 0, every time stamp that of the last commit (or
# SOURCE_DATE_EPOCH), modes normalised, no extended attributes, gzip -n.
# The build directory is build-release (ORVEX_RELEASE_BUILD_DIR to change it).
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVEX_RELEASE_BUILD_DIR:-$root/build-release}
max_binary=6000000  # bytes

die() {
  echo "make-release: $*" >&2
  exit 1
}

sign_key=
out=
while (($#)); do
  case $1 in
    --sign)
      (($# >= 2)) || die "--sign needs the private key file (PEM)"
      sign_key=$2
      shift 2
      ;;
    --sign=*) sign_key=${1#--sign=}; shift ;;
    -*) die "unknown option '$1' (usage: make-release.sh [--sign KEY.pem] [OUT_DIR])" ;;
    *)
      [[ -z $out ]] || die "one output directory only"
      out=$1
      shift
      ;;
  esac
done
out=${out:-$root/dist}
if [[ -n $sign_key ]]; then
  [[ -r $sign_key ]] || die "cannot read the signing key '$sign_key'"
  command -v openssl >/dev/null || die "--sign needs the openssl command"
  # Refused before the build: a key of another kind would sign, but no installer verifies it.
  openssl pkey -in "$sign_key" -noout -text 2>/dev/null | grep -q '^ED25519 Private-Key' ||
    die "'$sign_key' is not an Ed25519 private key (openssl genpkey -algorithm ed25519)"
fi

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
# -O2: -O3 (CMake's Release default) took half as long again to compile, for a larger program.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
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
# Every start makes bin/logs; the archive ships no empty directory.
rmdir "$pkg/bin/logs" 2>/dev/null || true

(cd "$pkg" && find . -type f ! -path ./SHA256SUMS ! -path ./SHA256SUMS.sig \
  ! -path ./data/business-data/ansible/config -printf '%P\0' | sort -z | xargs -0 sha256sum --) \
  >"$work/SHA256SUMS"
mv "$work/SHA256SUMS" "$pkg/SHA256SUMS"
rm -f "$pkg/SHA256SUMS.sig"
if [[ -n $sign_key ]]; then
  openssl pkeyutl -sign -inkey "$sign_key" -rawin -in "$pkg/SHA256SUMS" -out "$pkg/SHA256SUMS.sig" ||
    die "signing SHA256SUMS with '$sign_key' failed"
  openssl pkey -in "$sign_key" -pubout -out "$work/signer.pub" &&
    openssl pkeyutl -verify -pubin -inkey "$work/signer.pub" -rawin -in "$pkg/SHA256SUMS" \
      -sigfile "$pkg/SHA256SUMS.sig" >/dev/null || die "SHA256SUMS.sig does not verify"
fi

mkdir -p "$out"
archive=$(cd "$out" && pwd)/$name.tar.gz
tar --create --file=- --directory="$work" --format=gnu --sort=name \
  --owner=0 --group=0 --numeric-owner --mtime="@$epoch" --mode=u+rwX,go+rX,go-w \
  --no-acls --no-xattrs --no-selinux "$name" | gzip -9 -n >"$archive.tmp"
mv "$archive.tmp" "$archive"
echo "make-release: $archive ($(stat -c %s "$archive") bytes; bin/orvex-installer $size bytes)"
