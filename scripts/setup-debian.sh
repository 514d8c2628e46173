#!/usr/bin/env bash
# Installs the Debian 12 packages Talvix needs to build, test and benchmark.
# Idempotent: packages already present are skipped, and `apt-get update` runs only
# when something is actually missing.
#   scripts/setup-debian.sh           build + main job
#   scripts/setup-debian.sh --packages  also what `cpack -G DEB` needs (file, dpkg-dev, and
#                                       the Python module's build packages for python3-talvix)
#   scripts/setup-debian.sh --python  also what `pip install .` of the Python module needs
#   scripts/setup-debian.sh --tests   everything the test suite and CI need (--packages and
#                                     --python included)
#   scripts/setup-debian.sh --bench   also what the benchmark compares against
set -euo pipefail

pkgs=(build-essential cmake pkg-config ffmpeg
      libavformat-dev libavcodec-dev libavutil-dev libswscale-dev
      libcli11-dev libsdl2-dev libsdl2-ttf-dev fonts-dejavu-core libpng-dev)
for arg in "$@"; do
  case "$arg" in
    --packages)
      pkgs+=(file dpkg-dev python3-dev pybind11-dev python3-numpy) ;;
    --python)
      pkgs+=(python3-dev pybind11-dev python3-numpy python3-pip python3-setuptools python3-venv) ;;
    --tests)
      pkgs+=(file dpkg-dev libgtest-dev googletest xvfb x11-apps xdotool imagemagick
             libgstrtspserver-1.0-dev libgstreamer1.0-dev gstreamer1.0-plugins-base
             gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly gstreamer1.0-plugins-bad
             gstreamer1.0-libav nginx-light tesseract-ocr clang libclang-rt-14-dev python3 valgrind
             lintian abigail-tools help2man
             python3-dev pybind11-dev python3-numpy python3-pytest
             python3-distributed python3-dask python3-pandas
             python3-pip python3-setuptools python3-venv python3-build python3-wheel) ;;
    --bench)
      pkgs+=(libopencv-dev gnuplot-nox libbenchmark-dev
             python3-dev pybind11-dev python3-numpy python3-av python3-opencv
             python3-gi gir1.2-gst-plugins-base-1.0 gstreamer1.0-plugins-good gstreamer1.0-libav) ;;
    *) echo "unknown option: $arg" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
  echo "installing: ${missing[*]}"
  # Another apt run (a second CI job, an unattended upgrade) holds the lock for a
  # while: wait for it instead of failing.
  lock=(-o DPkg::Lock::Timeout=600)
  $SUDO apt-get "${lock[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "all packages present"
fi
