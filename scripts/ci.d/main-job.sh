#!/usr/bin/env bash
# Main-job stage: runs the README's main-job command, taken from README.md itself,
# in a fresh clone of the repository (committed files only, no build folder), with
# a configure guard (main-job-guard.cmake) that fails as soon as anything looks
# for GoogleTest, Google Benchmark or OpenCV. Then checks that the five pictures
# are there and that no test or benchmark target was built.
# Last, the guard is shown to bite: the same clone configured with the tests on
# must fail with the guard's message.
set -euo pipefail
cd "$(dirname "$0")/../.."
SRC=$PWD

# The first ```sh block after the line that starts with "Main job".
cmd=$(awk '/^Main job/ { seen = 1 } seen && /^```sh/ { inside = 1; next }
           inside && /^```/ { exit } inside { print }' README.md)
if [ -z "$cmd" ]; then
  echo "main-job: no main-job command found in README.md" >&2
  exit 1
fi
echo "main-job command: $cmd"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
git clone -q --no-hardlinks "$SRC" "$tmp/talvix"
export CMAKE_TOOLCHAIN_FILE=$SRC/scripts/ci.d/main-job-guard.cmake

start=$(date +%s)
(cd "$tmp/talvix" && bash -euo pipefail -c "$cmd")
echo "main-job: command took $(( $(date +%s) - start )) s"

build=$tmp/talvix/build
pictures=$(find "$build/sample-pictures" -name 'picture-*.png' | wc -l)
if [ "$pictures" -ne 5 ]; then
  echo "main-job: expected 5 pictures in build/sample-pictures, found $pictures" >&2
  exit 1
fi
grep -q '^TALVIX_BUILD_TESTS:BOOL=OFF$' "$build/CMakeCache.txt"
grep -q '^TALVIX_BUILD_BENCH:BOOL=OFF$' "$build/CMakeCache.txt"
if [ -d "$build/tests" ] || [ -d "$build/bench" ]; then
  echo "main-job: the default build made test or benchmark folders" >&2
  exit 1
fi

# The guard must bite: the same clone configured with the tests on stops at it.
if (cd "$tmp/talvix" && cmake -S . -B "$tmp/guard-check" -DTALVIX_BUILD_TESTS=ON) \
     >"$tmp/guard.log" 2>&1; then
  echo "main-job: the guard let a configure with the tests through" >&2
  exit 1
fi
grep -q 'main-job guard: the default configure looked for GTest' "$tmp/guard.log" || {
  echo "main-job: the tests configure failed, but not through the guard:" >&2
  cat "$tmp/guard.log" >&2
  exit 1
}
echo "main-job passed"
