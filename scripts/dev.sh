#!/usr/bin/env bash
# dev.sh run   - install what is needed, build, and run the command-line host
# dev.sh test  - install what is needed, build (plain, with AddressSanitizer and
#                UndefinedBehaviorSanitizer, with ThreadSanitizer), run every test
#                in each build, and run the fuzz targets once over their seeds
set -euo pipefail
cd "$(dirname "$0")/.."

# JOBS caps the parallel compiles and tests (default: every processor).
jobs=${JOBS:-$(nproc 2>/dev/null || echo 4)}

build() {  # build <dir> [cmake options...]
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

case "${1:-}" in
  run)
    scripts/setup.sh
    build build
    shift
    exec build/bin/qhost "$@"
    ;;
  test)
    scripts/setup.sh
    build build -DQUELT_WERROR=ON
    (cd build && ctest --output-on-failure -j "$jobs")
    build build-sanitize -DQUELT_WERROR=ON -DQUELT_SANITIZE=ON -DQUELT_BENCHMARKS=OFF
    (cd build-sanitize && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
      ctest --output-on-failure -j "$jobs")
    # Line tables are all ThreadSanitizer's reports need, and they build faster.
    build build-tsan -DQUELT_WERROR=ON -DQUELT_TSAN=ON -DQUELT_BENCHMARKS=OFF \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
    (cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/../tests/tsan.supp" \
      ctest --output-on-failure -j "$jobs")
    JOBS=$jobs scripts/fuzz.sh --check
    ;;
  *)
    echo "usage: scripts/dev.sh run|test" >&2
    exit 2
    ;;
esac
