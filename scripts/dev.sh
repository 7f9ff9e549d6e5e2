#!/usr/bin/env bash
# dev.sh run [ARGS...] - install what is needed, build, and run the command-line host
# dev.sh test          - install what is needed, build (plain and with sanitizers), run every test
#
# Each command keeps its own build folders, so that one never rebuilds what
# the other built with other options: `run` builds into build-run/ (warnings
# allowed), `test` into build/ and build-sanitize/ (warnings are errors).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# JOBS caps the parallel compiles and tests (default: every processor).
jobs=${JOBS:-$(nproc 2>/dev/null || echo 4)}

build() {  # build <dir> [cmake options...]
  local dir=$1
  shift
  cmake -S "$root" -B "$root/$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$root/$dir" -j "$jobs"
}

case "${1:-}" in
  run)
    "$root/scripts/setup.sh"
    build build-run -DQUELT_WERROR=OFF
    shift
    # From the caller's folder, so that relative paths are the caller's.
    exec "$root/build-run/bin/qhost" "$@"
    ;;
  test)
    "$root/scripts/setup.sh"
    build build -DQUELT_WERROR=ON
    (cd "$root/build" && ctest --output-on-failure -j "$jobs")
    build build-sanitize -DQUELT_WERROR=ON -DQUELT_SANITIZE=ON -DQUELT_BENCHMARKS=OFF
    (cd "$root/build-sanitize" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
      LSAN_OPTIONS=suppressions="$root/scripts/lsan.supp" \
      ctest --output-on-failure -j "$jobs")
    ;;
  *)
    echo "usage: scripts/dev.sh run [QHOST ARGS...] | test" >&2
    exit 2
    ;;
esac
