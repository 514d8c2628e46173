#!/usr/bin/env bash
# Fuzz stage: builds the libFuzzer target with clang (library and harness under
# ASan + UBSan, the library instrumented for coverage), makes the seed corpus with
# the ffmpeg CLI and fuzzes for a bounded time. Any crash, leak, time-out,
# out-of-memory or sanitizer report fails the stage; its input is left in
# build-fuzz/fuzz-artifacts (reduce it, fix the fault, keep the input in
# tests/fuzz/regressions).
#   FUZZ_SECONDS  fuzzing time (default 180)
#   JOBS          cores available; two fuzzing processes from 4 up
set -euo pipefail
cd "$(dirname "$0")/../.."
SRC=$PWD
BUILD=${FUZZ_BUILD_DIR:-$SRC/build-fuzz}
JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-180}

CC=clang CXX=clang++ cmake -S "$SRC" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTALVIX_BUILD_FUZZ=ON -DTALVIX_BUILD_TESTS=OFF -DTALVIX_BUILD_TOOLS=OFF \
  -DTALVIX_BUILD_BENCH=OFF -DTALVIX_SANITIZE=address,undefined >/dev/null
cmake --build "$BUILD" -j"$JOBS" --target talvix_fuzz

seeds=$BUILD/fuzz-seeds
corpus=$BUILD/fuzz-corpus      # grows from run to run; the seeds are remade each time
artifacts=$BUILD/fuzz-artifacts
logs=$BUILD/fuzz-logs
rm -rf "$seeds" "$artifacts" "$logs"
mkdir -p "$corpus" "$artifacts" "$logs"
bash tests/fuzz/make-seeds.sh "$seeds"
# The regression inputs are seeds too: mutations of what once broke.
find tests/fuzz/regressions -type f ! -name '*.md' -exec cp {} "$seeds/" \;

workers=1
if [ "$JOBS" -ge 4 ]; then workers=2; fi

export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export LSAN_OPTIONS="suppressions=$SRC/tests/lsan.supp"
fuzz_args=(-max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 -max_len=65536
           -artifact_prefix="$artifacts/" -print_final_stats=1)
echo "fuzzing ${FUZZ_SECONDS}s with $workers process(es)"
status=0
(cd "$logs" && "$BUILD/tests/fuzz/talvix_fuzz" "${fuzz_args[@]}" -jobs="$workers" \
  -workers="$workers" "$corpus" "$seeds") >"$logs/main.log" 2>&1 || status=$?

executions=$(cat "$logs"/fuzz-*.log | sed -n 's/^stat::number_of_executed_units: *//p' |
             awk '{ n += $1 } END { print n + 0 }')
echo "fuzz executions: $executions (corpus: $(ls "$corpus" | wc -l) inputs)"

found=$(find "$artifacts" -type f | wc -l)
reports=$(cat "$logs"/fuzz-*.log | grep -c -E '^==[0-9]+==ERROR|runtime error:|^SUMMARY: |lifecycle violation|CHECK failed' || true)
if [ "$status" -ne 0 ] || [ "$found" -ne 0 ] || [ "$reports" -ne 0 ] || [ "$executions" -eq 0 ]; then
  echo "fuzzing failed: exit $status, $found input(s) in $artifacts, $reports report line(s)" >&2
  for log in "$logs"/fuzz-*.log; do
    grep -n -B2 -A30 -E '^==[0-9]+==ERROR|runtime error:|lifecycle violation|CHECK failed|Test unit written' "$log" | head -80 >&2 || true
  done
  exit 1
fi
echo "fuzzing passed"
