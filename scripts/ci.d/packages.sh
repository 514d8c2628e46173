#!/usr/bin/env bash
# Packages stage: builds the Debian packages (cpack -G DEB from a plain Release
# build with Debian's hardening flags, tests off), checks that every installed
# file is in a package and lintian finds nothing, installs them with apt, and
# uses them as a user would from /usr: a consumer through pkg-config and through
# find_package, /usr/bin/talvix-play on the installed sample, `import talvix` in
# /usr/bin/python3 when python3-talvix was built. The packages are purged again
# on every way out (trap), along with anything their installation pulled in.
#   PACKAGES_BUILD_DIR  build folder (default build-packages)
#   JOBS                parallel build jobs
set -euo pipefail
cd "$(dirname "$0")/../.."
SRC=$PWD
BUILD=${PACKAGES_BUILD_DIR:-$SRC/build-packages}
JOBS=${JOBS:-$(nproc)}
OURS=(libtalvix0 libtalvix-dev talvix-tools python3-talvix)

fail() { echo "packages: $*" >&2; exit 1; }
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

for p in "${OURS[@]}"; do
  installed "$p" && fail "$p is already installed here; remove it first (this stage installs and removes its own)"
done
# A `cmake --install` into /usr (not through dpkg) would be overwritten and then
# removed by the purge.
for f in /usr/include/Talvix /usr/share/talvix /usr/lib/python3/dist-packages/talvix; do
  [ -e "$f" ] && fail "$f exists outside the package manager (a cmake --install to /usr?); remove it first"
done

# ---- build ---------------------------------------------------------------------
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
export SOURCE_DATE_EPOCH
rm -rf "$BUILD/CMakeCache.txt" "$BUILD/packages"
CXXFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  cmake -S "$SRC" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
        -DTALVIX_BUILD_TESTS=OFF -DTALVIX_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j"$JOBS"
(cd "$BUILD" && cpack -G DEB >/dev/null)
debs=("$BUILD"/packages/*.deb)
echo "packages: ${debs[*]##*/}"

# Reproducible: a second cpack of the same build, with the same SOURCE_DATE_EPOCH,
# gives the same bytes.
(cd "$BUILD" && cpack -G DEB -B "$BUILD/packages-again" >/dev/null)
for d in "${debs[@]}"; do
  cmp -s "$d" "$BUILD/packages-again/${d##*/}" ||
    fail "${d##*/} differs between two cpack runs (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH)"
done
rm -rf "$BUILD/packages-again"
echo "packages: two cpack runs byte-identical"

# The version says whether this is a release: the commit tagged v<version>, or
# else a development build towards the next minor version, naming its commit.
upstream=$(sed -n 's/^Version: //p' "$BUILD/talvix.pc.in")
package_version=$(dpkg-deb -f "${debs[0]}" Version)
if git -C "$SRC" describe --exact-match --tags --match "v$upstream" HEAD >/dev/null 2>&1; then
  [ "$package_version" = "$upstream" ] || fail "release $upstream packaged as $package_version"
else
  IFS=. read -r major minor _ <<<"$upstream"
  want="$major.$((minor + 1)).0~dev+g$(git -C "$SRC" rev-parse --short=7 HEAD)"
  [ "$package_version" = "$want" ] || fail "unreleased commit packaged as $package_version, not $want"
fi

# The expected set: python3-talvix exactly when the build has the python component.
expected=(libtalvix-dev libtalvix0 talvix-tools)
if grep -q 'set(CPACK_COMPONENTS_ALL "[^"]*python' "$BUILD/CPackConfig.cmake"; then
  expected+=(python3-talvix)
fi
made=$(for d in "${debs[@]}"; do dpkg-deb -f "$d" Package; done | sort | tr '\n' ' ')
want=$(printf '%s\n' "${expected[@]}" | sort | tr '\n' ' ')
[ "$made" = "$want" ] || fail "made [$made], expected [$want]"

tmp=$(mktemp -d)
# Every file the build installs is in exactly one package.
DESTDIR="$tmp/all" cmake --install "$BUILD" >/dev/null
(cd "$tmp/all" && find . ! -type d | sort) >"$tmp/installed.txt"
for d in "${debs[@]}"; do dpkg-deb --fsys-tarfile "$d" | tar -t | grep -v '/$'; done |
  sort >"$tmp/packaged.txt"
if ! diff -u "$tmp/installed.txt" "$tmp/packaged.txt" >"$tmp/files.diff"; then
  cat "$tmp/files.diff" >&2
  fail "installed files and packaged files differ (-: in no package, +: twice or extra)"
fi

# Accepted tags are overridden in the packages themselves, each with its reason
# (cmake/debian/lintian/). Every tag is shown; errors and warnings fail.
lint=0
lintian --pedantic --display-info --fail-on error,warning "${debs[@]}" \
  >"$tmp/lintian.txt" 2>&1 || lint=$?
grep -v '^running with root privileges' "$tmp/lintian.txt" || true
[ "$lint" -eq 0 ] || fail "lintian reports the tags above (exit $lint)"

# ---- install, use, remove --------------------------------------------------------
dpkg-query -W -f='${Package}\n' | sort >"$tmp/before.txt"
cleanup() {
  local status=$?
  local present=()
  for p in "${OURS[@]}"; do installed "$p" && present+=("$p"); done
  if ((${#present[@]})); then
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 remove --purge -y -qq \
      "${present[@]}" >/dev/null || status=1
  fi
  # Whatever the installation pulled in goes too: the machine is left as it was.
  dpkg-query -W -f='${Package}\n' | sort >"$tmp/after.txt"
  mapfile -t extra < <(comm -13 "$tmp/before.txt" "$tmp/after.txt")
  if ((${#extra[@]})); then
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 remove --purge -y -qq \
      "${extra[@]}" >/dev/null || status=1
  fi
  for p in "${OURS[@]}"; do
    if installed "$p"; then echo "packages: $p is still installed" >&2; status=1; fi
  done
  # Nothing of the packages' is left: no file, and no folder of ours (such as a
  # __pycache__ that an import wrote).
  local left
  left=$(sed 's|^\.||' "$tmp/packaged.txt" | while read -r f; do [ -e "$f" ] && echo "$f"; done || true)
  for d in /usr/include/Talvix /usr/share/talvix /usr/lib/python3/dist-packages/talvix; do
    [ -e "$d" ] && left+=$'\n'"$d"
  done
  if [ -n "${left//$'\n'/}" ]; then
    echo "packages: left in /usr after the purge:$left" >&2
    status=1
  fi
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT

DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
  --no-install-recommends "${debs[@]}" >/dev/null
version=$(dpkg-query -W -f='${Version}' libtalvix0)
echo "packages: installed version $version"

# The tools: the loader finds the library in /usr (no RUNPATH), the sample is found
# beside the program.
if readelf -d /usr/bin/talvix-play | grep -q -E 'RUNPATH|RPATH'; then
  fail "/usr/bin/talvix-play carries a RUNPATH"
fi
# The library and the programs carry the project's version; the package's says
# more for a development build.
[ "$(/usr/bin/talvix-play --version | head -1)" = "talvix-play $upstream" ] ||
  fail "talvix-play --version does not say $upstream"
# pkg-config hands out the absolute prefix, never a path through pkgconfig/../..
[ "$(pkg-config --variable=prefix talvix)" = /usr ] ||
  fail "talvix.pc's prefix is $(pkg-config --variable=prefix talvix), not /usr"
[ "$(pkg-config --modversion talvix)" = "$upstream" ] || fail "talvix.pc does not say $upstream"
(cd "$tmp" && env -u LD_LIBRARY_PATH /usr/bin/talvix-play --frames 5 --dump "$tmp/pictures")
[ "$(find "$tmp/pictures" -name 'picture-*.png' | wc -l)" -eq 5 ] ||
  fail "talvix-play did not write 5 pictures of the installed sample"
sample=/usr/share/talvix/talvix-sample.mp4
[ -f "$sample" ] || fail "no installed sample at $sample"

# A C++17 host through find_package (nothing but /usr to look in) and through
# pkg-config, run without any library path.
cmake -S "$SRC/tests/consumer" -B "$tmp/consumer-cmake" >/dev/null
grep -q '^Talvix_DIR:PATH=/usr/lib/' "$tmp/consumer-cmake/CMakeCache.txt" ||
  fail "find_package(Talvix) did not find the installed package"
cmake --build "$tmp/consumer-cmake" >/dev/null
c++ -std=c++17 -Wall -Wextra -Wpedantic -Werror -o "$tmp/consumer-pc" "$SRC/tests/consumer/main.cpp" \
  $(pkg-config --cflags --libs talvix)
for consumer in "$tmp/consumer-cmake/consumer" "$tmp/consumer-pc"; do
  out=$(env -u LD_LIBRARY_PATH "$consumer" "$sample")
  echo "packages: ${consumer##*/}: $out"
  [[ "$out" == *"pictures 75" ]] || fail "${consumer##*/} did not play the sample's 75 pictures"
done

if installed python3-talvix; then
  out=$(cd "$tmp" && env -u PYTHONPATH /usr/bin/python3 -I -c \
    'import talvix; print(talvix.__version__, talvix.__file__)')
  echo "packages: python: $out"
  [[ "$out" == "$upstream /usr/lib/python3/dist-packages/talvix/"* ]] ||
    fail "/usr/bin/python3 did not import the installed talvix $upstream"
fi
echo "packages passed"
