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

# The main job, with the commands of README.md's "A first session" exactly
# as a user types them there, each shown before it runs: the licensing
# service, the RMS client registered, the extended-policy service in the
# background and trusted, a report protected through the ribbon, opened by a
# reader and refused for one without rights, the reader revoked by the
# service, the protection removed by its owner. It starts afresh each time in
# build-run/demo (with its own state folder there), as the README does in a
# new folder first-session.
demo() {
  local dir=$root/build-run/demo
  rm -rf "$dir"
  mkdir -p "$dir"
  cp "$root/build-run/bin/sample-report.pdf" "$dir/report.pdf"
  cd "$dir"
  export PATH="$root/build-run/bin:$PATH" QUELT_STATE_DIR="$dir/state"
  unset QUELT_MACHINE_DIR
  # The service goes with the demo, also when a step fails.
  trap 'kill %quelt_extservice 2>/dev/null || true' EXIT
  echo "The main job, as README.md's \"A first session\" does it, in build-run/demo:"
  step() { printf '\n$ %s\n' "$1"; eval "$1"; }
  refused() {
    printf '\n$ %s\n' "$1"
    if eval "$1"; then
      echo "dev.sh: this should have been refused" >&2
      return 1
    fi
  }
  step 'msipcadmin init --sample'
  step 'msipcadmin add-user carol@example.com'
  step 'msipcadmin register'
  step 'msipcadmin status'
  step 'quelt_extservice serve --state ext >ext.log 2>&1 &'
  step 'quelt_extservice address --state ext'
  step 'quelt_extservice server --state ext --dynamic-revocation 1'
  step 'msipcadmin add-issuer "Example Local" "$(quelt_extservice address --state ext)/licensing"'
  step 'msipcadmin add-template "Example Local" "Example Local - Reviewers" --description "Alice and Bob may view and comment." --grant alice@example.com=VIEW,COMMENT --grant bob@example.com=VIEW,COMMENT'
  step 'quelt_extservice public-key --state ext'
  step 'qhost settings add TrustedServiceKeys "$(quelt_extservice public-key --state ext | head -n 1)"'
  step 'qhost'
  step 'qhost templates'
  refused 'qhost protect report.pdf --template "Example Local - Reviewers" --as alice@example.com -o report-protected.pdf'
  step 'qhost protect report.pdf --template "Example Local - Reviewers" --as alice@example.com -o report-protected.pdf --yes'
  step 'qhost open report-protected.pdf --as bob@example.com'
  refused 'qhost open report-protected.pdf --as carol@example.com'
  step 'quelt_extservice show --state ext'
  step 'quelt_extservice revoke --state ext --user bob@example.com'
  refused 'qhost open report-protected.pdf --as bob@example.com'
  step 'quelt_extservice unrevoke --state ext --user bob@example.com'
  step 'qhost unprotect report-protected.pdf --as alice@example.com -o report-unprotected.pdf'
  step 'kill %quelt_extservice'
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
      LSAN_OPTIONS=suppressions="$root/scripts/lsan.supp" \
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
