#!/usr/bin/env bash
# Installs what the tests need, then builds and runs the whole suite three times:
# a plain build, AddressSanitizer + UBSan (leaks count as failures) and
# ThreadSanitizer. Further stages (fuzzing, ...) live in scripts/ci.d/*.sh and run
# after them, from the source folder, with JOBS set.
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD
JOBS=${JOBS:-$(nproc)}
export JOBS

bash scripts/setup-debian.sh --tests

run_suite() {  # name, build dir, extra cmake args...
  local name=$1 dir=$2
  shift 2
  echo "=== $name build ==="
  cmake -S "$SRC" -B "$dir" -DTALVIX_BUILD_TESTS=ON -DTALVIX_BUILD_BENCH=OFF "$@" >/dev/null
  cmake --build "$dir" -j"$JOBS"
  echo "=== $name tests ==="
  (cd "$dir" && ctest -j"$JOBS" --output-on-failure --timeout 600 ${CTEST_ARGS:-})
}

# Sanitizer reports fail the run: halt_on_error, leaks included.
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$SRC/tests/tsan.supp"
export LSAN_OPTIONS="suppressions=$SRC/tests/lsan.supp"

run_suite plain build -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_suite asan build-asan -DCMAKE_BUILD_TYPE=Debug -DTALVIX_SANITIZE=address,undefined
run_suite tsan build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVIX_SANITIZE=thread

for stage in scripts/ci.d/*.sh; do
  [ -e "$stage" ] || continue
  echo "=== stage $(basename "$stage") ==="
  bash "$stage"
done
echo "all test stages passed"
