#!/usr/bin/env bash
# ABI stage: builds libtalvix at the baseline commit and at the current tree (the
# library alone, RelWithDebInfo, so both carry debug information), installs each
# into a prefix of its own and compares the two with abidiff: the functions and
# variables the library exports and every type they reach, FFMpegFunc's private
# state (behind its pointer) set aside. Within one major version the ABI may only
# grow: any change abidiff reports, other than added functions and variables,
# fails the stage. docs/packaging.md describes the policy.
#
# The baseline is the commit or tag named in cmake/abi-baseline.txt (the last
# release; see that file), or ABI_BASELINE=<commit> for a one-off comparison,
# for example ABI_BASELINE=$(git merge-base HEAD main).
#   ABI_BUILD_DIR  work folder (default build-abi); baseline builds are kept per commit
#   JOBS           parallel build jobs
set -euo pipefail
cd "$(dirname "$0")/../.."
SRC=$PWD
WORK=${ABI_BUILD_DIR:-$SRC/build-abi}
JOBS=${JOBS:-$(nproc)}

fail() { echo "abi: $*" >&2; exit 1; }

command -v abidiff >/dev/null || fail "abidiff not found (scripts/setup-debian.sh --tests installs abigail-tools)"
baseline=${ABI_BASELINE:-$(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' cmake/abi-baseline.txt | head -1 | tr -d '[:space:]')}
[ -n "$baseline" ] || fail "cmake/abi-baseline.txt names no baseline commit"
commit=$(git rev-parse --verify --quiet "$baseline^{commit}") ||
  fail "baseline '$baseline' is not a commit of this repository (a shallow clone? fetch it, or set ABI_BASELINE)"
echo "abi: baseline $baseline ($(git log -1 --format='%h %s' "$commit" | cut -c1-72))"

# Library only: tools, tests and benchmark off (options an older tree may not
# know are ignored by CMake with a warning).
build_library() {  # source dir, build dir, install prefix
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVIX_BUILD_TESTS=OFF \
    -DTALVIX_BUILD_TOOLS=OFF -DTALVIX_BUILD_BENCH=OFF -DTALVIX_BUILD_FUZZ=OFF \
    -DTALVIX_BUILD_PYTHON=OFF -DCMAKE_INSTALL_PREFIX="$3" -Wno-dev >"$2.configure.log" 2>&1 ||
    { cat "$2.configure.log" >&2; return 1; }
  cmake --build "$2" -j"$JOBS" --target talvix >"$2.build.log" 2>&1 ||
    { tail -40 "$2.build.log" >&2; return 1; }
  rm -rf "$3"
  cmake --install "$2" >/dev/null
}

mkdir -p "$WORK"
base_src=$WORK/baseline-$commit/src
base_prefix=$WORK/baseline-$commit/prefix
if [ ! -e "$WORK/baseline-$commit/done" ]; then
  rm -rf "$WORK/baseline-$commit"
  mkdir -p "$base_src"
  git archive "$commit" | tar -x -C "$base_src"
  build_library "$base_src" "$WORK/baseline-$commit/build" "$base_prefix" ||
    fail "the baseline $baseline does not build (logs in $WORK/baseline-$commit/); fix cmake/abi-baseline.txt"
  touch "$WORK/baseline-$commit/done"
fi
build_library "$SRC" "$WORK/current" "$WORK/current-prefix" || fail "the current tree does not build"

library() {  # prefix -> the installed libtalvix.so.N
  find "$1" -name 'libtalvix.so.[0-9]*' -type l | head -1
}
old=$(library "$base_prefix")
new=$(library "$WORK/current-prefix")
[ -n "$old" ] || fail "no libtalvix.so.N installed by the baseline build"
[ -n "$new" ] || fail "no libtalvix.so.N installed by the current build"
old_soname=$(readelf -d "$old" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
new_soname=$(readelf -d "$new" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
echo "abi: $old_soname (baseline) against $new_soname (current)"
if [ "$old_soname" != "$new_soname" ]; then
  echo "abi: the major version changed: a new ABI starts, nothing to compare." \
       "Name the release in cmake/abi-baseline.txt once it is out."
  exit 0
fi

# ABI files of both libraries (abidw, from their debug information), FFMpegFunc's
# private state made a declaration in each (abi/opaque-impl.py says why).
abidw --out-file "$WORK/baseline.full.abi" "$old" || fail "abidw could not read $old"
abidw --out-file "$WORK/current.full.abi" "$new" || fail "abidw could not read $new"
python3 scripts/ci.d/abi/opaque-impl.py "$WORK/baseline.full.abi" "$WORK/baseline.abi"
python3 scripts/ci.d/abi/opaque-impl.py "$WORK/current.full.abi" "$WORK/current.abi"

report=$WORK/abidiff.txt
status=0
abidiff --no-added-syms --suppressions scripts/ci.d/abi/suppressions.ini \
  "$WORK/baseline.abi" "$WORK/current.abi" >"$report" 2>&1 || status=$?
cat "$report"
# abidiff's status is a bit set: 1 error, 2 usage, 4 an ABI change, 8 an
# incompatible one. Added functions and variables are not reported
# (--no-added-syms), so any change left is one to an existing interface.
if (( status & 3 )); then
  fail "abidiff could not compare the libraries (status $status)"
elif (( status & 12 )); then
  fail "the ABI changed against $baseline (status $status): see above and docs/packaging.md"
fi
added=$(abidiff --suppressions scripts/ci.d/abi/suppressions.ini "$WORK/baseline.abi" "$WORK/current.abi" |
        sed -n 's/^Functions changes summary: .*, \([0-9]*\) Added.*/\1/p' || true)
echo "abi passed: compatible with $baseline (${added:-0} functions added)"
