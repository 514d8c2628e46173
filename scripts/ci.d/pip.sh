#!/usr/bin/env bash
# pip stage: the Python package installed the way its users install it, into
# fresh virtual environments, with no package index (pip's build isolation off:
# setuptools, pybind11 and NumPy come from Debian):
#   1. a venv that sees Debian's packages (NumPy): `pip install .`, import, play a clip;
#   2. a venv that does not: `pip install --no-deps .`, the package complete and its
#      extension finding its library (NumPy, needed to import it, has no index to
#      come from);
#   3. `python3 -m build --wheel`: the wheel holds the extension and libtalvix.so.0,
#      and installed from the file alone into a third venv it plays the clip.
# It builds in build-pip/ and installs nothing outside its temporary folder, so
# it and the packages stage (build-packages/, /usr) never touch each other's files.
#   JOBS  parallel build jobs
set -euo pipefail
cd "$(dirname "$0")/../.."
SRC=$PWD
export TALVIX_JOBS=${JOBS:-$(nproc)}
PY=/usr/bin/python3

fail() { echo "pip: $*" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 30 \
  -c:v libx264 -pix_fmt yuv420p "$tmp/clip.mp4"

# Imports talvix from the venv $1 in a folder of its own (not this tree), plays
# the clip and checks that the package and the library it loaded are the venv's.
play() {
  local venv=$1 out
  out=$(cd "$tmp" && env -u PYTHONPATH -u LD_LIBRARY_PATH "$venv/bin/python" -I -c '
import sys, talvix
with talvix.open(sys.argv[1]) as player:
    frames = [p.frame for p in player]
assert frames == list(range(30)), frames
lib = next(l.split()[-1] for l in open("/proc/self/maps") if "libtalvix.so" in l)
print(talvix.__file__, lib, len(frames))' "$tmp/clip.mp4")
  echo "pip: $venv: $out"
  read -r module lib count <<<"$out"
  [[ $module == "$venv/lib/python3"*"/site-packages/talvix/__init__.py" ]] ||
    fail "$venv imported talvix from $module"
  [[ $lib == "${module%/__init__.py}/libtalvix.so.0" ]] || fail "$venv loaded $lib"
}

$PY -m venv --system-site-packages "$tmp/with-debian"
"$tmp/with-debian/bin/pip" install -q --no-build-isolation "$SRC"
play "$tmp/with-debian"

# Without an index there is no NumPy for this venv, and `import talvix` needs it:
# the check is that the package is complete and its extension finds its library.
$PY -m venv "$tmp/plain"
"$tmp/plain/bin/pip" install -q --no-build-isolation --no-deps "$SRC"
ext=("$tmp"/plain/lib/python3*/site-packages/talvix/_talvix.cpython-*.so)
[ -f "${ext[0]}" ] || fail "the plain venv has no extension"
found=$(ldd "${ext[0]}" | awk '/libtalvix.so.0/ {print $3}')
echo "pip: $tmp/plain: ${ext[0]##*/} loads $found"
[ "$found" = "$(dirname "${ext[0]}")/libtalvix.so.0" ] ||
  fail "the plain venv's extension loads libtalvix from ${found:-nowhere}"

if $PY -c 'import build' 2>/dev/null; then
  $PY -m build --wheel --no-isolation --outdir "$tmp/dist" "$SRC" >/dev/null
  wheel=("$tmp"/dist/talvix-*.whl)
  [ "${#wheel[@]}" -eq 1 ] || fail "expected one wheel, got ${wheel[*]}"
  listing=$($PY -m zipfile -l "${wheel[0]}")
  for f in talvix/libtalvix.so.0 talvix/_talvix.cpython- talvix/_options.py talvix/py.typed; do
    grep -q "$f" <<<"$listing" || fail "the wheel has no $f"
  done
  $PY -m venv --system-site-packages "$tmp/from-wheel"
  "$tmp/from-wheel/bin/pip" install -q --no-index "${wheel[0]}"
  play "$tmp/from-wheel"
  echo "pip: wheel ${wheel[0]##*/}"
else
  fail "python3-build missing (scripts/setup-debian.sh --tests installs it)"
fi
echo "pip passed"
