#!/usr/bin/env bash
# fuzz.sh [SECONDS]   build the fuzz targets (build-fuzz, clang) and fuzz each
#                     for SECONDS (default 60) on its seeds, its past findings
#                     and its working corpus; prints each target's executions
#                     and coverage. A finding is kept in
#                     build-fuzz/fuzz/findings/<target>/ and fails the run.
# fuzz.sh --check     build them and run each once over its seeds and past
#                     findings (the test command does this).
# fuzz.sh --regress TARGET FOLDER...   run TARGET once over every input in the
#                     folders (what the tests of the fuzz build run).
#
# JOBS caps the parallel compiles and the targets fuzzed at once (default:
# every processor).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

jobs=${JOBS:-$(nproc 2>/dev/null || echo 4)}
build=$root/build-fuzz
# No input may take more than 2 GiB, nor (when fuzzing) 25 seconds.
export memory_limit=-rss_limit_mb=2048

regress() {  # regress <target> <folder>...
  local target=$1
  shift
  local folders=()
  for folder in "$@"; do
    [ -d "$folder" ] && [ -n "$(ls -A "$folder")" ] && folders+=("$folder")
  done
  [ ${#folders[@]} -eq 0 ] && { echo "fuzz: no inputs for $target" >&2; exit 1; }
  exec "$target" "$memory_limit" -timeout=60 -runs=0 "${folders[@]}"
}

build_targets() {
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
    -DQUELT_FUZZ=ON -DQUELT_WERROR=ON -DQUELT_BENCHMARKS=OFF >/dev/null
  cmake --build "$build" -j "$jobs" --target quelt_fuzzers
}

check() {
  (cd "$build" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure -j "$jobs" -L fuzz)
}

# fuzz_one <name> <seconds>: one target's run; its log in build-fuzz/fuzz/logs.
fuzz_one() {
  local name=$1 seconds=$2
  local corpus=$build/fuzz/corpus/$name findings=$build/fuzz/findings/$name
  mkdir -p "$corpus" "$findings" "$build/fuzz/logs"
  local inputs=("$corpus")
  for folder in "$build/fuzz/seeds/$name" "tests/fuzz/findings/$name"; do
    [ -d "$folder" ] && inputs+=("$folder")
  done
  local dictionary=()
  case $name in
    encryption_dict|cover_reader|ppdf_reader) dictionary=(-dict=tests/fuzz/pdf.dict) ;;
    compressed_base64|transport_answer) ;;
    *) dictionary=(-dict=tests/fuzz/xml.dict) ;;
  esac
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/bin/fuzz_$name" "$memory_limit" "${dictionary[@]}" -timeout=25 -max_total_time="$seconds" \
    -print_final_stats=1 -artifact_prefix="$findings/" "${inputs[@]}" >"$build/fuzz/logs/$name.log" 2>&1
}

report() {  # the table of every target's run
  local failed=0
  printf '%-20s %12s %8s %8s %8s  %s\n' target executions "exec/s" cov ft result
  for log in "$build"/fuzz/logs/*.log; do
    local name runs speed cov ft result
    name=$(basename "$log" .log)
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    if grep -q '^==[0-9]*==ERROR\|^SUMMARY: \|deadly signal\|ERROR: libFuzzer' "$log"; then
      result="FINDING (see $log)"
      failed=1
    else
      result=ok
    fi
    printf '%-20s %12s %8s %8s %8s  %s\n' "$name" "${runs:-?}" "${speed:-?}" "${cov:-?}" "${ft:-?}" "$result"
  done
  return $failed
}

case "${1:-}" in
  --regress)
    shift
    regress "$@"
    ;;
  --check)
    build_targets
    check
    ;;
  ""|[0-9]*)
    seconds=${1:-60}
    build_targets
    check
    rm -rf "$build/fuzz/logs"
    names=$(cd "$build/bin" && ls fuzz_* | sed -n 's/^fuzz_//p' | grep -vx seeds)
    export -f fuzz_one
    export build
    printf '%s\n' $names | xargs -P "$jobs" -I{} bash -c "fuzz_one {} $seconds" || true
    report
    ;;
  *)
    echo "usage: scripts/fuzz.sh [SECONDS] | --check | --regress TARGET FOLDER..." >&2
    exit 2
    ;;
esac
