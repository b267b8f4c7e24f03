#!/usr/bin/env bash
# Builds and runs the test suites: the normal build, an ASan+UBSan build, a TSan build
# and the fuzz targets (each for a bounded time). Tests run under Xvfb so the
# display-bound ones have a display. Ends with one summary line over all stages.
# The ASan+UBSan build is a clang build that also links the fuzz targets: the asan stage
# runs its tests without the label "fuzz", the fuzz stage those with it, from one build.
set -uo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
STAGES=${KVN_STAGES:-normal asan tsan fuzz}
total_pass=0
total_fail=0
failed_stages=()

# run_stage NAME DIR [--target T] [--label L | --exclude-label L] CMAKE-ARGS...
run_stage() {
  local name=$1 dir=$2; shift 2
  local build_args=() ctest_args=()
  while :; do
    case ${1:-} in
      --target) build_args+=(--target "$2"); shift 2 ;;
      --label) ctest_args+=(-L "$2"); shift 2 ;;
      --exclude-label) ctest_args+=(-LE "$2"); shift 2 ;;
      *) break ;;
    esac
  done
  echo "=== stage $name: configure and build ($dir)"
  if ! cmake -S . -B "$dir" "$@" >"$dir.configure.log" 2>&1; then
    cat "$dir.configure.log"; failed_stages+=("$name(configure)"); total_fail=$((total_fail+1)); return
  fi
  local build_log="$dir.build.log"
  [ "$name" = fuzz ] && build_log="$dir.build-fuzz.log"
  if ! timed "$name build" cmake --build "$dir" -j "$JOBS" "${build_args[@]}" >"$build_log" 2>&1; then
    tail -n 80 "$build_log"; failed_stages+=("$name(build)"); total_fail=$((total_fail+1)); return
  fi
  tail -n 1 "$build_log"
  echo "=== stage $name: tests"
  local log="$dir.$name.ctest.log"
  (cd "$dir" && timed "$name tests" xvfb-run -a -s "-screen 0 1280x800x24" \
     ctest --output-on-failure -j "$JOBS" --timeout 900 "${ctest_args[@]}") 2>&1 | tee "$log"
  local line
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -z "$line" ]; then
    failed_stages+=("$name(no tests)"); total_fail=$((total_fail+1)); return
  fi
  local failed total
  failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
  total_pass=$((total_pass + total - failed))
  total_fail=$((total_fail + failed))
  [ "$failed" -eq 0 ] || failed_stages+=("$name")
}

# timed LABEL COMMAND...: runs COMMAND, then prints how many seconds it took.
timed() {
  local label=$1 t0=$SECONDS rc; shift
  "$@"; rc=$?
  echo "--- $label: $((SECONDS - t0)) s" >&2
  return $rc
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-second_deadlock_stack=1:halt_on_error=1:suppressions=$PWD/scripts/tsan.supp}

# One clang build for the asan and fuzz stages.
ASAN_ARGS=(-DCMAKE_BUILD_TYPE=Debug -DKVN_SANITIZE=address -DKVN_FUZZ=ON
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKVN_BUILD_SHELL=OFF -DKVN_BUILD_BENCH=OFF)

for s in $STAGES; do
  case $s in
    # Benchmarks are built by `make bench`, not in the test run.
    normal) run_stage normal build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVN_BUILD_BENCH=OFF ;;
    asan) run_stage asan build-asan --exclude-label fuzz "${ASAN_ARGS[@]}" ;;
    tsan) run_stage tsan build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVN_SANITIZE=thread -DKVN_BUILD_SHELL=OFF -DKVN_BUILD_BENCH=OFF ;;
    # After the asan stage this build is up to date; alone it builds only the fuzz targets.
    fuzz) run_stage fuzz build-asan --target kvn_fuzz_targets --label fuzz "${ASAN_ARGS[@]}" ;;
  esac
done

if [ ${#failed_stages[@]} -gt 0 ]; then echo "failed stages: ${failed_stages[*]}"; fi
echo "Summary: $total_pass passed, $total_fail failed"
[ "$total_fail" -eq 0 ]
