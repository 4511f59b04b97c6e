# Sourced by the build scripts: compiles through ccache when it is installed,
# with one cache per machine outside the clone (/var/cache/orvex-ccache when it
# can be made, else ccache's default under $HOME), so that a later run in the
# same place finds what an earlier one compiled. Afterwards "${launcher[@]}" is
# the cmake argument for every configure: empty without ccache, which also takes
# ccache out of a build directory configured with it.
#
# No CCACHE_BASEDIR or CCACHE_NOHASHDIR: with them ccache hands the compiler
# paths relative to the build directory and may return an object compiled in
# another clone, so std::source_location and the debug information disagree on
# a file's name (log records then name the wrong source, and the logger no
# longer recognises its own frames in a stack trace).
launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=)
if command -v ccache >/dev/null; then
  if [[ -z ${CCACHE_DIR:-} ]] && mkdir -p /var/cache/orvex-ccache 2>/dev/null &&
    [[ -w /var/cache/orvex-ccache ]]; then
    export CCACHE_DIR=/var/cache/orvex-ccache
  fi
  unset CCACHE_BASEDIR CCACHE_NOHASHDIR
  # The precompiled headers: without these ccache compiles every file that
  # includes one uncached.
  export CCACHE_SLOPPINESS=pch_defines,time_macros
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER="$(command -v ccache)")
fi
