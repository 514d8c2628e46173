#!/usr/bin/env bash
# Writes the fuzzer's seed corpus into the folder given: short clips made by the
# ffmpeg CLI from its lavfi test sources in the containers and codecs hosts meet
# (mp4/H.264 with and without B-frames, mkv, avi/MJPEG, MPEG-TS, raw H.264, y4m),
# each small enough for libFuzzer's -max_len, each followed by the harness's
# 4-byte control trailer (extension index, seek selector, size, picture count;
# see LifecycleFuzzer.cpp).
set -euo pipefail
out=${1:?usage: make-seeds.sh <folder>}
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Extension indexes, in the harness's order.
declare -A ext_index=([mp4]=0 [mkv]=1 [avi]=2 [ts]=3 [h264]=4 [y4m]=5 [mjpeg]=6 [bin]=7)

src="-f lavfi -i testsrc2=size=48x32:rate=10:duration=1"
seed() {  # name, extension, seek selector, size selector, pictures, ffmpeg output args...
  local name=$1 ext=$2 seek=$3 size=$4 pics=$5
  shift 5
  ffmpeg -nostdin -y -loglevel error $src "$@" "$tmp/$name.$ext"
  cat "$tmp/$name.$ext" > "$out/$name"
  printf "\\x$(printf %02x "${ext_index[$ext]}")\\x$(printf %02x "$seek")\\x$(printf %02x "$size")\\x$(printf %02x "$pics")" \
    >> "$out/$name"
}

x264="-c:v libx264 -pix_fmt yuv420p -preset ultrafast"
seed h264-mp4        mp4   80  15  3   $x264 -bf 0 -g 5
seed h264-bframes    mp4   40  47  6   -c:v libx264 -pix_fmt yuv420p -bf 3 -g 10
seed h264-faststart  mp4   200 130 2   $x264 -g 5 -movflags +faststart
seed h264-mkv        mkv   120 7   4   $x264 -g 5
seed ffv1-mkv        mkv   252 200 1   -c:v ffv1 -pix_fmt yuv444p -frames:v 3
seed vp8-mkv         mkv   60  33  2   -c:v libvpx -b:v 50k -frames:v 4
seed mjpeg-avi       avi   100 64  3   -c:v mjpeg -q:v 10 -frames:v 4
seed mpeg4-avi       avi   255 20  2   -c:v mpeg4 -q:v 10 -frames:v 4
seed h264-ts         ts    150 90  5   $x264 -g 5
seed mpeg2-ts        ts    254 9   2   -c:v mpeg2video -q:v 10 -frames:v 4
seed raw-h264        h264  30  63  8   $x264 -bf 0 -f h264
seed y4m             y4m   10  3   1   -pix_fmt yuv420p -frames:v 2
seed mjpeg-raw       mjpeg 249 1   2   -c:v mjpeg -q:v 20 -frames:v 2 -f mjpeg
seed yuv422-mp4      mp4   251 100 3   -c:v libx264 -pix_fmt yuv422p -preset ultrafast -frames:v 4

ls -l "$out" | awk 'NR > 1 { n++; s += $5 } END { printf "%d seeds, %d bytes\n", n, s }'
