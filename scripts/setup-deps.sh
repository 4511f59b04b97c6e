#!/usr/bin/env bash
# Installs the Debian packages of one or more sets; safe to run again, it
# installs only what is missing.
#   scripts/setup-deps.sh [build] [test]     (default: both)
#   build  what building the program, packing the release and the demo need:
#          compiler, CMake, Ninja, ccache, the libraries (libcrypto from
#          libssl-dev and libsodium among them), and for the demo's
#          sandbox and summary util-linux and python3;
#   test   the build set and what the tests, benchmarks and fuzzing add:
#          GoogleTest, Benchmark, pytest, clang with its sanitizer and fuzzer
#          runtime, and the real peers (MariaDB, etcd, Ansible, sshd with sshpass).
set -euo pipefail

build_set=(
  g++ cmake ninja-build pkg-config ccache
  libcli11-dev libyaml-cpp-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  zlib1g-dev libboost-stacktrace-dev libssl-dev libsodium-dev
  # make-release.sh --sign; the tests check signatures with it too
  openssl
  util-linux python3
)
test_set=(
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-pytest python3-pytest-xdist python3-yaml
  clang-16 libclang-rt-16-dev
  # the sandbox's network namespaces and the process checks of the tests
  iproute2 procps
  # real peers
  mariadb-server mariadb-client
  etcd-server etcd-client
  ansible-core
  # the cluster hosts of the host preflight: sshd in network namespaces, and
  # sshpass for Ansible's password logins
  openssh-server sshpass
  # the render benchmark compares with envsubst
  gettext-base
  # lints the dry run's script in the tests
  shellcheck
)

sets=("$@")
((${#sets[@]})) || sets=(build test)
packages=("${build_set[@]}")
for s in "${sets[@]}"; do
  case $s in
    build) ;;
    test) packages+=("${test_set[@]}") ;;
    *) echo "setup-deps: unknown set '$s' (build, test)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "setup-deps: all packages present (sets: ${sets[*]})"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup-deps: missing packages (${missing[*]}); run as root to install them" >&2
  exit 1
fi

echo "setup-deps: installing (sets: ${sets[*]}): ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
# The database, etcd and SSH servers are started by the tests themselves, inside the
# sandbox; a service that the package scripts started on the host just now is not
# wanted. One that was there before (the machine's own sshd) is left alone.
for pair in mariadb-server:mariadb etcd-server:etcd openssh-server:ssh; do
  pkg=${pair%%:*} svc=${pair#*:}
  [[ " ${missing[*]} " == *" $pkg "* ]] || continue
  if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet "$svc" 2>/dev/null; then
    systemctl stop "$svc" || true
  fi
done
