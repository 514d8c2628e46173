#!/usr/bin/env bash
# Installs what the tests need, then builds and runs the whole suite three times:
# a plain build, AddressSanitizer + UBSan (leaks count as failures) and
# ThreadSanitizer. Further stages live in scripts/ci.d/*.sh and run from the source
# folder, with JOBS set; the order is below (CMakePresets.json names the same
# builds and test sets for running one by hand).
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD
JOBS=${JOBS:-$(nproc)}
export JOBS

bash scripts/setup-debian.sh --tests

configure_and_build() {  # name, build dir, extra cmake args...
  local name=$1 dir=$2
  shift 2
  echo "=== $name build ==="
  cmake -S "$SRC" -B "$dir" -DTALVIX_BUILD_TESTS=ON -DTALVIX_BUILD_BENCH=OFF "$@" >/dev/null
  cmake --build "$dir" -j"$JOBS"
}
run_tests() {  # name, build dir, extra ctest args...
  local name=$1 dir=$2
  shift 2
  echo "=== $name tests $* ==="
  (cd "$dir" && ctest -j"$JOBS" --output-on-failure --timeout 600 "$@" ${CTEST_ARGS:-})
}
run_suite() {  # name, build dir, extra cmake args...
  configure_and_build "$@"
  run_tests "$1" "$2"
}
stage() {
  echo "=== stage $1 ==="
  bash "scripts/ci.d/$1.sh"
}

# Sanitizer reports fail the run: halt_on_error, leaks included.
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$SRC/tests/tsan.supp"
export LSAN_OPTIONS="suppressions=$SRC/tests/lsan.supp"

# Cheapest first, so a broken tree fails in minutes: the build and the core tests,
# then the interface checks, then everything else, then the sanitizer suites, then
# fuzzing and packages.
configure_and_build plain build -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_tests plain build -L '^core$'
stage abi
stage main-job
run_tests plain build -LE '^core$'
run_suite asan build-asan -DCMAKE_BUILD_TYPE=Debug -DTALVIX_SANITIZE=address,undefined
run_suite tsan build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVIX_SANITIZE=thread
stage fuzz
stage packages
# Any further stage, in name order.
for script in scripts/ci.d/*.sh; do
  [ -e "$script" ] || continue
  name=$(basename "$script" .sh)
  case $name in abi | main-job | fuzz | packages) continue ;; esac
  stage "$name"
done
echo "all test stages passed"
