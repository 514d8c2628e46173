#!/usr/bin/env bash
# Installs Talvix to a temporary prefix, then builds and runs the tiny host (as
# C++17) through find_package(Talvix) and through pkg-config, the way the README
# tells a host to run against a prefix: CMake's build-tree RUNPATH, pkg-config
# with -Wl,-rpath, and pkg-config without it under LD_LIBRARY_PATH (which, without
# LD_LIBRARY_PATH, the dynamic loader refuses with status 127).
set -euo pipefail
build=$1 src=$2 clip=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
test -f "$tmp/prefix/include/Talvix/FFMpegFunc.h"

expect_pictures() {  # output file
  grep -q "pictures 50" "$1" || { echo "unexpected output: $(cat "$1")" >&2; exit 1; }
}

cmake -S "$src" -B "$tmp/cmake-build" -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/cmake-build" >/dev/null
env -u LD_LIBRARY_PATH "$tmp/cmake-build/consumer" "$clip" | tee "$tmp/cmake.out"
expect_pictures "$tmp/cmake.out"

export PKG_CONFIG_PATH="$(dirname "$(find "$tmp/prefix" -name talvix.pc)")"
libdir=$(pkg-config --variable=libdir talvix)
test -e "$libdir/libtalvix.so"
# Compiled without any FFmpeg include path: the header needs none.
flags=(-std=c++17 -Wall -Wextra -Wpedantic -Werror)
c++ "${flags[@]}" -o "$tmp/pc-rpath" "$src/main.cpp" $(pkg-config --cflags --libs talvix) \
  -Wl,-rpath,"$libdir" ${CONSUMER_FLAGS:-}
env -u LD_LIBRARY_PATH "$tmp/pc-rpath" "$clip" | tee "$tmp/pc-rpath.out"
expect_pictures "$tmp/pc-rpath.out"

c++ "${flags[@]}" -o "$tmp/pc-plain" "$src/main.cpp" $(pkg-config --cflags --libs talvix) \
  ${CONSUMER_FLAGS:-}
status=0
env -u LD_LIBRARY_PATH "$tmp/pc-plain" "$clip" >/dev/null 2>&1 || status=$?
# (Unless a libtalvix is installed system-wide, as the Debian packages do.)
if [ "$status" -ne 127 ] && ! ldconfig -p | grep -q 'libtalvix\.so\.'; then
  echo "without rpath or LD_LIBRARY_PATH the consumer should not load (status $status)" >&2
  exit 1
fi
LD_LIBRARY_PATH="$libdir" "$tmp/pc-plain" "$clip" | tee "$tmp/pc-plain.out"
expect_pictures "$tmp/pc-plain.out"
