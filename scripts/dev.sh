#!/usr/bin/env bash
# dev.sh run [ARGS...] - install what is needed, build, and show the main job;
#                        with ARGS, run the command-line host with them
# dev.sh test          - install what is needed, build (plain, with AddressSanitizer and
#                        UndefinedBehaviorSanitizer, with ThreadSanitizer), run every test
#                        in each build, and run the fuzz targets once over their seeds
#
# Each command keeps its own build folders, so that one never rebuilds what
# the other built with other options: `run` builds into build-run/ (warnings
# allowed), `test` into build/, build-sanitize/ and build-tsan/ (warnings are
# errors) and, through scripts/fuzz.sh, build-fuzz/.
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

# The main job on the embedded defaults: a sample licensing service, the
# client installed, and a sample report protected through the ribbon, then
# opened by a reader with rights and refused for one without.
demo() {
  local bin=$root/build-run/bin
  export QUELT_STATE_DIR=${QUELT_STATE_DIR:-$root/build-run/demo-state}
  mkdir -p "$QUELT_STATE_DIR"
  step() { printf '\n$ %s\n' "${*#$bin/}"; "$@"; }
  if ! $bin/msipcadmin list >/dev/null 2>&1; then
    step $bin/msipcadmin init --sample
    step $bin/msipcadmin add-user carol@example.com
  fi
  step $bin/msipcadmin register
  local report=$QUELT_STATE_DIR/report.pdf
  cp $bin/sample-report.pdf "$report"
  step $bin/qhost templates
  step $bin/qhost protect "$report" --template "Example Partners - Project Team" --as alice@example.com \
    -o "$QUELT_STATE_DIR/report-protected.pdf" --yes
  step $bin/qhost open "$QUELT_STATE_DIR/report-protected.pdf" --as bob@example.com
  # Carol holds no right: the open is refused with the plug-in's message.
  step $bin/qhost open "$QUELT_STATE_DIR/report-protected.pdf" --as carol@example.com || true
  step $bin/qhost unprotect "$QUELT_STATE_DIR/report-protected.pdf" --as alice@example.com \
    -o "$QUELT_STATE_DIR/report-unprotected.pdf" --yes
}

case "${1:-}" in
  run)
    "$root/scripts/setup.sh"
    build build-run -DQUELT_WERROR=OFF
    shift
    # From the caller's folder, so that relative paths are the caller's.
    if [ $# -gt 0 ]; then
      exec "$root/build-run/bin/qhost" "$@"
    fi
    demo
    ;;
  test)
    "$root/scripts/setup.sh"
    build build -DQUELT_WERROR=ON
    (cd "$root/build" && ctest --output-on-failure -j "$jobs")
    build build-sanitize -DQUELT_WERROR=ON -DQUELT_SANITIZE=ON -DQUELT_BENCHMARKS=OFF
    (cd "$root/build-sanitize" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
      ctest --output-on-failure -j "$jobs")
    # Line tables are all ThreadSanitizer's reports need, and they build faster.
    build build-tsan -DQUELT_WERROR=ON -DQUELT_TSAN=ON -DQUELT_BENCHMARKS=OFF \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
    (cd "$root/build-tsan" && \
      TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
      ctest --output-on-failure -j "$jobs")
    JOBS=$jobs "$root/scripts/fuzz.sh" --check
    ;;
  *)
    echo "usage: scripts/dev.sh run [QHOST ARGS...] | test" >&2
    exit 2
    ;;
esac
