#!/usr/bin/env bash
# Installs Talvix to a temporary prefix, then builds and runs the tiny host once
# through find_package(Talvix) and once through pkg-config.
set -euo pipefail
build=$1 src=$2 clip=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
test -f "$tmp/prefix/include/Talvix/FFMpegFunc.h"
libdir=$(ls -d "$tmp"/prefix/lib*/ | head -1)

cmake -S "$src" -B "$tmp/cmake-build" -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/cmake-build" >/dev/null
LD_LIBRARY_PATH="$libdir" "$tmp/cmake-build/consumer" "$clip" | tee "$tmp/cmake.out"
grep -q "pictures 50" "$tmp/cmake.out"

export PKG_CONFIG_PATH="$(dirname "$(find "$tmp/prefix" -name talvix.pc)")"
# Compiled without any FFmpeg include path: the header needs none.
c++ -o "$tmp/pc-consumer" "$src/main.cpp" $(pkg-config --cflags --libs talvix) ${CONSUMER_FLAGS:-}
LD_LIBRARY_PATH="$libdir" "$tmp/pc-consumer" "$clip" | tee "$tmp/pc.out"
grep -q "pictures 50" "$tmp/pc.out"
