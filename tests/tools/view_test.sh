#!/usr/bin/env bash
# talvix-view in a real X server (Xvfb): the window shows the fixture's colour,
# the keys act on playback (seen in the window title), Q quits with status 0.
# Then the built-in sample in a window, captured for the documentation.
#   view_test.sh TALVIX_VIEW MEDIA_DIR [CAPTURE_PNG]
set -euo pipefail
view=$1 media=$2 capture_out=${3:-}
work=$(mktemp -d)
xvfb_pid="" view_pid=""

cleanup() {
  if [ -n "$view_pid" ]; then kill "$view_pid" 2>/dev/null || true; wait "$view_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  if [ -s "$work/view.err" ]; then echo "--- talvix-view stderr:" >&2; cat "$work/view.err" >&2; fi
  exit 1
}

# Xvfb picks a free display number itself and writes it to fd 3 once it accepts
# clients, so parallel runs never collide.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=":$(tr -d '\n' <"$work/display")"
# The software renderer drawing straight into the X window: without the
# framebuffer hint SDL would put an OpenGL texture (Mesa's llvmpipe threads, not
# built for the sanitizers) under even that.
export SDL_VIDEODRIVER=x11 SDL_AUDIODRIVER=dummy SDL_RENDER_DRIVER=software \
  SDL_FRAMEBUFFER_ACCELERATION=0
# Sanitizer builds: a leak fails the exit status, except libdbus's (see the file).
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$(dirname "$0")/view-lsan.supp"

# 20 s of one colour, 160x120 (sRGB 32,96,192).
solid="$media/tools-view-solid.mp4"
if [ ! -f "$solid" ]; then
  ffmpeg -nostdin -y -loglevel error -f lavfi -i color=c=0x2060c0:size=160x120:rate=25:duration=20 \
    -c:v libx264 -pix_fmt yuv420p "$work/solid.mp4"
  mv "$work/solid.mp4" "$solid"
fi

start_view() {
  "$view" "$@" >"$work/view.out" 2>"$work/view.err" &
  view_pid=$!
  # SDL names the window class after the program; --sync waits until it is mapped.
  win=$(timeout 60 xdotool search --sync --onlyvisible --class talvix-view | head -1) ||
    fail "no window appeared"
}

# Waits for talvix-view to exit; its status in $status.
wait_view_exit() {
  local pid=$view_pid
  for _ in $(seq 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$pid" 2>/dev/null && fail "talvix-view did not quit"
  status=0
  wait "$pid" || status=$?
  view_pid=""
}

# The title is UTF-8 (an em dash); xdotool converts it through the locale.
title() { LC_ALL=C.UTF-8 xdotool getwindowname "$win"; }

# Polls the title until it matches the regular expression $1.
wait_title() {
  local t=""
  for _ in $(seq 400); do
    t=$(title)
    [[ $t =~ $1 ]] && return 0
    sleep 0.05
  done
  fail "$2: title is '$t', expected /$1/"
}

# The time shown in the title, in hundredths of a second.
title_time() { title | sed -E 's/^.* — ([0-9]+)\.([0-9]{2}) .*$/\1\2/' | sed 's/^0*\([0-9]\)/\1/'; }

capture() { import -window "$win" "$1"; }
# Mean colour "R G B" (0-255) and the largest channel standard deviation (0-255).
mean_rgb() { convert "$1" -format '%[fx:round(255*mean.r)] %[fx:round(255*mean.g)] %[fx:round(255*mean.b)]' info:; }
spread() { convert "$1" -format '%[fx:round(255*max(standard_deviation.r,max(standard_deviation.g,standard_deviation.b)))]' info:; }
size_of() { identify -format '%wx%h' "$1"; }
near() { local d=$(($1 - $2)); [ "${d#-}" -le "$3" ]; }

# ---- No display: its own exit status, one line --------------------------------
status=0
env -u DISPLAY "$view" "$solid" >/dev/null 2>"$work/nodisplay.err" || status=$?
[ "$status" -eq 5 ] || fail "without a display: exit status $status, expected 5"
grep -q '^talvix-view: cannot open a window: ' "$work/nodisplay.err" ||
  fail "without a display: $(cat "$work/nodisplay.err")"

# ---- The solid-colour window --------------------------------------------------
# --loop without a count takes no value: the source after it stays the source.
start_view --seek 10 --loop "$solid"
name='tools-view-solid\.mp4'
# The first picture shown is at 10 s or later (0.00 until it is).
wait_title "^$name — 1[0-9]\.[0-9]{2} / 20\.00 s — loop$" "title with name, time after --seek, duration, loop"

# The window opens at the picture size and, once a picture is shown, holds the
# fixture's colour all over (H.264 moves it by a step or two).
ok=""
for _ in $(seq 200); do
  capture "$work/solid.png"
  read -r r g b <<<"$(mean_rgb "$work/solid.png")"
  if near "$r" 32 8 && near "$g" 96 8 && near "$b" 192 8; then ok=1; break; fi
  sleep 0.05
done
[ -n "$ok" ] || fail "window colour is $r,$g,$b, expected about 32,96,192"
[ "$(size_of "$work/solid.png")" = 160x120 ] || fail "window is $(size_of "$work/solid.png"), expected 160x120"
[ "$(spread "$work/solid.png")" -le 4 ] || fail "window is not one colour (spread $(spread "$work/solid.png"))"

xdotool windowfocus --sync "$win"
xdotool key space
wait_title " — paused — loop$" "Space pauses"
t0=$(title_time)
sleep 0.3
[ "$(title_time)" = "$t0" ] || fail "time moved while paused"

# Seeking while paused shows the target picture.
xdotool key Right
for _ in $(seq 400); do t=$(title_time); near "$t" $((t0 + 500)) 60 && break; sleep 0.05; done
near "$(title_time)" $((t0 + 500)) 60 || fail "Right: time $(title_time), expected about $((t0 + 500))"
xdotool key Left
for _ in $(seq 400); do t=$(title_time); near "$t" "$t0" 60 && break; sleep 0.05; done
near "$(title_time)" "$t0" 60 || fail "Left: time $(title_time), expected about $t0"
xdotool key Home
wait_title "^$name — 0\.00 / 20\.00 s — paused — loop$" "Home goes back to the start"

xdotool key space
wait_title "^$name — [0-9.]+ / 20\.00 s — loop$" "Space resumes"
t1=$(title_time)
for _ in $(seq 400); do [ "$(title_time)" -gt "$t1" ] && break; sleep 0.05; done
[ "$(title_time)" -gt "$t1" ] || fail "time does not move after resuming"

xdotool key l
wait_title "^$name — [0-9.]+ / 20\.00 s$" "L turns looping off"
xdotool key l
wait_title " — loop$" "L turns looping on"

xdotool key q
wait_view_exit
[ "$status" -eq 0 ] || fail "Q: exit status $status"

# ---- Escape on the built-in sample, captured for the documentation ---------------
start_view
wait_title "^talvix-sample\.mp4 — [0-9.]+ / 3\.00 s( — end)?$" "sample title"
ok=""
for _ in $(seq 200); do
  capture "$work/sample.png"
  # testsrc2 is colourful; a black or blank window is not.
  if [ "$(spread "$work/sample.png")" -ge 40 ]; then ok=1; break; fi
  sleep 0.05
done
[ -n "$ok" ] || fail "the sample's window shows no picture"
[ "$(size_of "$work/sample.png")" = 640x480 ] || fail "sample window is $(size_of "$work/sample.png")"
xdotool windowfocus --sync "$win"
xdotool key Escape
wait_view_exit
[ "$status" -eq 0 ] || fail "Esc: exit status $status"
if [ -n "$capture_out" ]; then cp "$work/sample.png" "$capture_out"; fi
echo "talvix-view: colour, size, title, keys and exit checked"
