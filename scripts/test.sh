#!/usr/bin/env bash
# Builds and runs the test suites: the normal build, an ASan+UBSan build, a TSan build
# and the fuzz targets (each for a bounded time). Tests run under Xvfb so the
# display-bound ones have a display. Ends with one summary line over all stages.
set -uo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
STAGES=${KVN_STAGES:-normal asan tsan fuzz}
total_pass=0
total_fail=0
failed_stages=()

run_stage() {
  local name=$1 dir=$2; shift 2
  echo "=== stage $name: configure and build ($dir)"
  if ! cmake -S . -B "$dir" "$@" >"$dir.configure.log" 2>&1; then
    cat "$dir.configure.log"; failed_stages+=("$name(configure)"); total_fail=$((total_fail+1)); return
  fi
  if ! cmake --build "$dir" -j "$JOBS" >"$dir.build.log" 2>&1; then
    tail -n 80 "$dir.build.log"; failed_stages+=("$name(build)"); total_fail=$((total_fail+1)); return
  fi
  echo "=== stage $name: tests"
  local log="$dir.ctest.log"
  (cd "$dir" && xvfb-run -a -s "-screen 0 1280x800x24" ctest --output-on-failure -j "$JOBS" --timeout 900) 2>&1 | tee "$log"
  local line
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -z "$line" ]; then
    if grep -q "No tests were found" "$log"; then return; fi
    failed_stages+=("$name(no summary)"); total_fail=$((total_fail+1)); return
  fi
  local failed total
  failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
  total_pass=$((total_pass + total - failed))
  total_fail=$((total_fail + failed))
  [ "$failed" -eq 0 ] || failed_stages+=("$name")
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-second_deadlock_stack=1:halt_on_error=1:suppressions=$PWD/scripts/tsan.supp}

for s in $STAGES; do
  case $s in
    normal) run_stage normal build -DCMAKE_BUILD_TYPE=RelWithDebInfo ;;
    asan) run_stage asan build-asan -DCMAKE_BUILD_TYPE=Debug -DKVN_SANITIZE=address -DKVN_BUILD_SHELL=OFF -DKVN_BUILD_BENCH=OFF ;;
    tsan) run_stage tsan build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVN_SANITIZE=thread -DKVN_BUILD_SHELL=OFF -DKVN_BUILD_BENCH=OFF ;;
    fuzz) CC=clang CXX=clang++ run_stage fuzz build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVN_FUZZ=ON \
            -DKVN_BUILD_SHELL=OFF -DKVN_BUILD_BENCH=OFF -DKVN_BUILD_TESTS=OFF ;;
  esac
done

if [ ${#failed_stages[@]} -gt 0 ]; then echo "failed stages: ${failed_stages[*]}"; fi
echo "Summary: $total_pass passed, $total_fail failed"
[ "$total_fail" -eq 0 ]
