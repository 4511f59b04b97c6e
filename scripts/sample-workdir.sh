# Sourced by the benchmarks: the sample package with the built program and the
# recording fake tools, laid out in a new work folder that goes at exit.
#   sample_workdir BUILD_DIR NAME    sets work, pkg; fakes in $work/fakes, HOME in $work/home
# shellcheck shell=bash
sample_workdir() {
  work=$(mktemp -d "/tmp/$2.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  pkg=$work/pkg
  cp -r package "$pkg"
  mkdir -p "$pkg/bin" "$work/fakes" "$work/home"
  cp "$1/orvex-installer" "$pkg/bin/"
  cp tests/e2e/fakes/recorder "$work/fakes/recorder"
  local t
  for t in firewall-cmd kubectl helm docker sysctl; do ln -s recorder "$work/fakes/$t"; done
}
