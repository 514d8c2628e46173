#!/usr/bin/env bash
# The installed tools work from wherever the install tree ends up: libtalvix is
# found through their RUNPATH, the sample clip beside them under share/talvix.
#   installed_test.sh BUILD_DIR
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
# Moved after installing: nothing may depend on the configured prefix.
mv "$tmp/prefix" "$tmp/moved"
test -f "$tmp/moved/share/talvix/talvix-sample.mp4"
test -x "$tmp/moved/bin/talvix-play"
if [ -x "$build/tools/talvix-view" ]; then test -x "$tmp/moved/bin/talvix-view"; fi

# The copy beside the tool is the one found (before the build tree's).
env -u LD_LIBRARY_PATH "$tmp/moved/bin/talvix-play" --info | tee "$tmp/info.txt"
grep -qx "source: $tmp/moved/share/talvix/talvix-sample.mp4" "$tmp/info.txt"
env -u LD_LIBRARY_PATH "$tmp/moved/bin/talvix-play" --frames 3 --dump "$tmp/pictures"
test "$(ls "$tmp/pictures" | grep -c '^picture-00000[0-2]\.png$')" -eq 3
