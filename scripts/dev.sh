#!/usr/bin/env bash
# dev.sh run   - install what is needed, build, and show the main job (with arguments: run qhost with them)
# dev.sh test  - install what is needed, build (plain and with sanitizers), run every test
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

# The main job on the embedded defaults: a sample licensing service, the
# client installed, and a sample report protected through the ribbon, then
# opened by a reader with rights and refused for one without.
demo() {
  local bin=build/bin
  export QUELT_STATE_DIR=${QUELT_STATE_DIR:-$PWD/build/demo-state}
  mkdir -p "$QUELT_STATE_DIR"
  step() { printf '\n$ %s\n' "$*"; "$@"; }
  if ! $bin/msipcadmin list >/dev/null 2>&1; then
    step $bin/msipcadmin init --sample
    step $bin/msipcadmin add-user carol@example.com
  fi
  step $bin/msipcadmin register-client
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
    scripts/setup.sh
    build build
    shift
    if [ $# -gt 0 ]; then
      exec build/bin/qhost "$@"
    fi
    demo
    ;;
  test)
    scripts/setup.sh
    build build -DQUELT_WERROR=ON
    (cd build && ctest --output-on-failure -j "$jobs")
    build build-sanitize -DQUELT_WERROR=ON -DQUELT_SANITIZE=ON -DQUELT_BENCHMARKS=OFF
    (cd build-sanitize && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
      ctest --output-on-failure -j "$jobs")
    ;;
  *)
    echo "usage: scripts/dev.sh run|test" >&2
    exit 2
    ;;
esac
