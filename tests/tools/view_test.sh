#!/usr/bin/env bash
# talvix-view in a real X server (Xvfb): the window shows the fixture's colour,
# the keys act on playback (seen in the window title), Q quits with status 0.
# The on-screen display, read back from screenshots: it shows after a seek and
# goes after two seconds, its bar's fill is the position, a click and a drag on
# the bar and the wheel seek. Then the built-in sample: S saves the picture on
# screen, the same file as talvix-play --dump writes, and a capture with the
# display and the stream information for the documentation. Last, a live RTSP
# source (RTSP_SERVER "none": skipped): no bar, no seeking, S named after the URL,
# and the server killed and restarted: "reconnecting", then "reconnected 1×".
#   view_test.sh TALVIX_VIEW TALVIX_PLAY MEDIA_DIR RTSP_SERVER [CAPTURE_PNG]
set -euo pipefail
view=$1 play=$2 media=$3 rtsp_server=$4 capture_out=${5:-}
work=$(mktemp -d)
xvfb_pid="" view_pid="" rtsp_pid=""

cleanup() {
  if [ -n "$view_pid" ]; then kill "$view_pid" 2>/dev/null || true; wait "$view_pid" 2>/dev/null || true; fi
  if [ -n "$rtsp_pid" ]; then kill "$rtsp_pid" 2>/dev/null || true; wait "$rtsp_pid" 2>/dev/null || true; fi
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
# Polls title_time until it is within $2 of $1 (hundredths); $3 names the step.
wait_time_near() {
  local t=""
  for _ in $(seq 400); do t=$(title_time); near "$t" "$1" "$2" && return 0; sleep 0.05; done
  fail "$3: time $t, expected $1 (within $2 hundredths)"
}
# Keeps the pointer off every window, so no pointer move shows the display
# unless a step means it to.
park_pointer() { xdotool mousemove 1023 767; }

# The display's progress bar in a capture, as "ROW FIRST LAST FILLED": the
# lowest row that is mostly the bar's two colours (the display draws them
# exactly: fill 240,240,240, track 90,90,90), its first and last column, and how
# many of its pixels are filled. Nothing when there is no such row. Only the
# bottom 48 rows are read: the bar lies within them at any window size.
bar_of() {
  local w h top
  read -r w h <<<"$(identify -format '%w %h' "$1")"
  top=$((h > 48 ? h - 48 : 0))
  convert "$1" -crop "${w}x48+0+$top" -depth 8 txt:- | awk -v width="$w" -v top="$top" '
    /^[0-9]+,[0-9]+:/ {
      split($1, xy, /[,:]/); x = xy[1]; y = xy[2] + top; c = $2; gsub(/[()]/, "", c)
      if (c == "240,240,240" || c == "90,90,90") {
        n[y]++
        if (c == "240,240,240") f[y]++
        if (!(y in lo) || x < lo[y]) lo[y] = x
        if (!(y in hi) || x > hi[y]) hi[y] = x
      }
    }
    END {
      best = -1
      for (y in n) if (n[y] * 2 >= width && y + 0 > best) best = y + 0
      if (best >= 0) print best, lo[best], hi[best], f[best] + 0
    }'
}

# Polls captures until the bar is seen; its "ROW FIRST LAST FILLED" in $bar.
wait_bar() {
  bar=""
  for _ in $(seq 100); do
    capture "$work/osd.png"
    bar=$(bar_of "$work/osd.png")
    [ -n "$bar" ] && return 0
    sleep 0.05
  done
  fail "$1: no progress bar on screen"
}

# Polls captures until the window is the fixture's colour alone: the display has gone.
wait_clear() {
  for _ in $(seq 200); do
    capture "$work/clear.png"
    [ "$(spread "$work/clear.png")" -le 4 ] && return 0
    sleep 0.05
  done
  fail "$1: the display did not go (spread $(spread "$work/clear.png"))"
}

# The bar's fill in $bar matches the title's time out of $2 hundredths (the
# duration), to a pixel.
check_fill() {
  local row first last filled length expect
  read -r row first last filled <<<"$bar"
  length=$((last - first + 1))
  expect=$(( ($(title_time) * length * 2 + $2) / ($2 * 2) ))
  near "$filled" "$expect" 1 ||
    fail "$1: bar fill $filled of $length pixels, expected $expect for time $(title_time) of $2"
}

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

# Each --format reaches the window in its own colours: the texture's byte order is
# the buffer's. gray8 has no texture and is refused.
for format in rgb24 bgra rgba; do  # bgr24 above
  start_view --format "$format" --scaler bilinear "$solid"
  ok=""
  for _ in $(seq 200); do
    capture "$work/format.png"
    read -r r g b <<<"$(mean_rgb "$work/format.png")"
    if near "$r" 32 8 && near "$g" 96 8 && near "$b" 192 8; then ok=1; break; fi
    sleep 0.05
  done
  [ -n "$ok" ] || fail "--format $format: window colour is $r,$g,$b, expected about 32,96,192"
  xdotool windowfocus --sync "$win"
  xdotool key q
  wait_view_exit
  [ "$status" -eq 0 ] || fail "--format $format: exit status $status"
done
status=0
"$view" --format gray8 "$solid" >"$work/gray.out" 2>"$work/gray.err" || status=$?
[ "$status" -eq 2 ] || fail "--format gray8: exit status $status, expected 2"
grep -qx 'talvix-view: format gray8 cannot be shown (bgr24, rgb24, bgra or rgba can)' "$work/gray.err" ||
  fail "--format gray8: $(cat "$work/gray.err")"

# ---- Times from the stream's start ------------------------------------------------
# MPEG-TS puts its first picture at 1.48 s. Started with --seek 1, the title
# reads 1.00 from the start (the seek is from the start too: no time below 1.00
# is ever shown), and at the end the last picture's 1.96 of 2.00 s, not the
# stream clock's 3.44. Also: a font that cannot be opened leaves the display
# without text, said once on stderr.
ts="$media/tools-view-solid-2s.ts"
if [ ! -f "$ts" ]; then
  ffmpeg -nostdin -y -loglevel error -f lavfi -i color=c=0x2060c0:size=160x120:rate=25:duration=2 \
    -c:v libx264 -pix_fmt yuv420p -f mpegts "$work/solid.ts"
  mv "$work/solid.ts" "$ts"
fi
TALVIX_VIEW_FONT="$work/no-such-font.ttf" start_view --seek 1 "$ts"
for _ in $(seq 400); do
  t=$(title)
  [[ $t =~ ^tools-view-solid-2s\.ts\ —\ ([0-9]+)\.([0-9]{2})\ /\ 2\.00\ s ]] ||
    fail "MPEG-TS: title '$t'"
  shown=$((10#${BASH_REMATCH[1]}${BASH_REMATCH[2]}))
  # 0.00 until the first picture is shown.
  [ "$shown" -eq 0 ] || [ "$shown" -ge 100 ] || fail "MPEG-TS --seek 1: the title shows $t"
  [[ $t =~ " — end"$ ]] && break
  sleep 0.05
done
[[ $t =~ " — 1.9"[0-9]" / 2.00 s — end"$ ]] || fail "MPEG-TS played to its end: title '$t'"
grep -q "^talvix-view: the on-screen display has no text: .*no-such-font\.ttf" "$work/view.err" ||
  fail "a missing font: stderr is '$(cat "$work/view.err")'"
xdotool windowfocus --sync "$win"
xdotool key q
wait_view_exit
[ "$status" -eq 0 ] || fail "MPEG-TS: Q: exit status $status"

# ---- The on-screen display ------------------------------------------------------
# The same fixture at 320x240: a bar long enough to aim at.
park_pointer
start_view --size 320x240 "$solid"
wait_title "^$name — [0-9.]+ / 20\.00 s$" "display test: title"
wait_clear "before any key"
xdotool windowfocus --sync "$win"
xdotool key space
wait_title " — paused$" "display test: Space pauses"
wait_clear "two seconds after the pause"

# A seek shows the display (looked for at once: it stays only 2 s), then it goes.
t0=$(title_time)
xdotool key Right
wait_bar "after a seek"
wait_time_near $((t0 + 500)) 60 "display test: Right"
wait_clear "two seconds after the seek"

# Tab keeps the display on past 2 s, so what follows does not race its fading.
xdotool key Tab
sleep 2.5
wait_bar "Tab: still on after 2.5 s"
check_fill "after Right" 2000
read -r bar_row bar_first bar_last _ <<<"$bar"
near "$bar_first" 8 4 && near "$bar_last" 311 4 ||
  fail "the bar spans columns $bar_first..$bar_last of 320, expected about the width less margins"

# A click at 75 % of the bar lands at 75 % of the duration (15 s; a pixel is
# 20 s / 300, and the first picture at or after the target is up to 0.04 s later).
click_x=$((bar_first + (bar_last - bar_first + 1) * 3 / 4))
xdotool mousemove --window "$win" "$click_x" "$bar_row" click 1
wait_time_near 1500 15 "click at 75 % of the bar"
wait_bar "after the click"
check_fill "after the click" 2000

# Dragging along the bar from 25 % to 50 % ends at 10 s; the wheel steps 5 s.
xdotool mousemove --window "$win" $((bar_first + (bar_last - bar_first + 1) / 4)) "$bar_row" \
  mousedown 1 mousemove --window "$win" $((bar_first + (bar_last - bar_first + 1) / 2)) "$bar_row" \
  mouseup 1
wait_time_near 1000 15 "drag from 25 % to 50 % of the bar"
xdotool click 4
wait_time_near 1500 15 "wheel away: 5 s forward"
xdotool click 5
wait_time_near 1000 15 "wheel towards: 5 s back"
wait_bar "after the wheel"
check_fill "after the wheel" 2000
# A click off the bar (the middle of the picture) does not seek.
xdotool mousemove --window "$win" 160 100 click 1
sleep 0.3
wait_time_near 1000 15 "click off the bar"
park_pointer

# Tab off: the display goes (within 2 s of the last pointer move).
xdotool key Tab
wait_clear "Tab off"
xdotool key q
wait_view_exit
[ "$status" -eq 0 ] || fail "display test: Q: exit status $status"

# ---- The built-in sample: S, the stream information, and the capture ------------
mkdir "$work/shots"
start_view --seek 1 --shots "$work/shots"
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
xdotool key space
wait_title " — paused$" "sample: Space pauses"
xdotool key i s
for _ in $(seq 200); do [ -s "$work/view.out" ] && break; sleep 0.05; done
shot=$(head -1 "$work/view.out")
# Named after the source and the picture's time, which is the title's.
[[ $shot =~ ^$work/shots/talvix-sample-([0-9]+)\.([0-9]{2})([0-9])\.png$ ]] ||
  fail "S printed '$shot', expected $work/shots/talvix-sample-SECONDS.png"
[ -f "$shot" ] || fail "S: $shot was not written"
shot_time=$((10#${BASH_REMATCH[1]}${BASH_REMATCH[2]}))
near "$shot_time" "$(title_time)" 1 || fail "S: file time $shot_time, title time $(title_time)"

# The display with the stream information (I) over the paused picture.
sleep 0.3
capture "$work/osd-info.png"
[ -n "$(bar_of "$work/osd-info.png")" ] || fail "I: no progress bar on screen"
# Read as a person reads it (tesseract, on the panels made black on white): the
# stream information, and the time at the bottom in tenths, as the title has it.
ocr() {
  convert "$work/osd-info.png" -crop "$2" +repage -colorspace gray -negate -scale 200% \
    -threshold 45% "$work/ocr.png"
  # One thread: tesseract's OpenMP threads spin, which on a busy machine (CI
  # running three suites at once) costs far more than they save.
  OMP_THREAD_LIMIT=1 tesseract "$work/ocr.png" - --psm "$1" 2>/dev/null | tr -d ' '
}
info_text=$(ocr 6 520x130+0+0)
for expect in 'talvix-sample.mp4' 'h264' 'yuv420p' '8-bit' '640x480' '25fps' '3.00s' '75pictures' \
              "saved$(basename "$shot")"; do
  grep -qF -- "$expect" <<<"$info_text" || fail "I: '$expect' is not in the panel, which reads: $info_text"
done
tenths=$(( ($(title_time) + 5) / 10 ))
clock=$(printf '0:%02d.%d/0:03.0paused' $((tenths / 10)) $((tenths % 10)))
bottom_text=$(ocr 7 640x30+0+432)
grep -qF -- "$clock" <<<"$bottom_text" || fail "the display reads '$bottom_text', expected '$clock'"

# S wrote the picture on screen: once the display has gone, the window's capture
# is the saved file, pixel for pixel.
xdotool key i
for _ in $(seq 200); do
  capture "$work/paused.png"
  [ -z "$(bar_of "$work/paused.png")" ] && break
  sleep 0.05
done
sleep 0.1
capture "$work/paused.png"
[ "$(compare -metric AE "$work/paused.png" "$shot" null: 2>&1)" = 0 ] ||
  fail "S: the saved picture differs from the one on screen"
xdotool key Escape
wait_view_exit
[ "$status" -eq 0 ] || fail "Esc: exit status $status"

# ... and the same file that talvix-play --dump writes for that picture (its seek
# asks for half a picture earlier: the first picture at or after that is this one).
"$play" --quiet --frames 1 --seek "$(awk -v t="$shot_time" 'BEGIN { printf "%.2f", t / 100 - 0.02 }')" \
  --dump "$work/dump" || fail "talvix-play --dump failed"
[ "$(compare -metric AE "$work/dump/picture-000000.png" "$shot" null: 2>&1)" = 0 ] ||
  fail "S: the saved picture differs from talvix-play's dump of it"
cmp -s "$work/dump/picture-000000.png" "$shot" || fail "S: not the same file as talvix-play's dump"

if [ -n "$capture_out" ]; then cp "$work/osd-info.png" "$capture_out"; fi

# ---- A live source ------------------------------------------------------------------
# Our RTSP server's test pattern (320x240); the port is the kernel's choice (0) or
# $1, reported on stdout. Its stdin is a FIFO this shell holds open, so the
# server also ends with this script.
start_rtsp() {
  rm -f "$work/rtsp.in" "$work/rtsp.out"
  mkfifo "$work/rtsp.in"
  "$rtsp_server" --port "$1" <"$work/rtsp.in" >"$work/rtsp.out" 2>"$work/rtsp.err" &
  rtsp_pid=$!
  exec 4<>"$work/rtsp.in"
  for _ in $(seq 200); do grep -q '^READY ' "$work/rtsp.out" 2>/dev/null && break; sleep 0.05; done
  rtsp_port=$(awk '/^READY /{ print $2 }' "$work/rtsp.out")
  [ -n "$rtsp_port" ] || fail "the RTSP server did not start: $(cat "$work/rtsp.err")"
}
if [ "$rtsp_server" != none ]; then
  start_rtsp 0
  : >"$work/view.out"
  start_view --shots "$work/shots" "rtsp://127.0.0.1:$rtsp_port/live"
  live_name="rtsp://127\.0\.0\.1:$rtsp_port/live"
  # Times from the first picture, so they start near 0 whatever the stream's clock.
  wait_title "^$live_name — [0-9]\.[0-9]{2} s \(live\)$" "live title"
  xdotool windowfocus --sync "$win"
  xdotool key Tab
  sleep 0.3
  capture "$work/live.png"
  [ -z "$(bar_of "$work/live.png")" ] || fail "live: the display has a progress bar"
  # Seeking does nothing to a live source: the time goes on from where it is.
  t0=$(title_time)
  xdotool key Home
  sleep 0.5
  [ "$(title_time)" -ge "$t0" ] || fail "live: Home went back ($t0 to $(title_time))"
  xdotool key s
  for _ in $(seq 200); do [ -s "$work/view.out" ] && break; sleep 0.05; done
  shot=$(head -1 "$work/view.out")
  [[ $shot =~ ^$work/shots/live-[0-9]+\.[0-9]{3}\.png$ && -s $shot ]] ||
    fail "live: S printed '$shot', expected $work/shots/live-SECONDS.png"
  [ "$(size_of "$shot")" = 320x240 ] || fail "live: S saved $(size_of "$shot"), expected 320x240"

  # The server goes: the viewer says it reconnects, and once a server is back on
  # the same port, that it did, with its time going on from where it was.
  kill "$rtsp_pid"
  wait "$rtsp_pid" 2>/dev/null || true
  exec 4>&-
  rtsp_pid=""
  wait_title "^$live_name — [0-9.]+ s \(live\) — reconnecting$" "live: server gone"
  t0=$(title_time)
  grep -q "^talvix-view: '.*' failed (.*): reconnecting$" "$work/view.err" ||
    fail "live: no failure line on stderr: $(cat "$work/view.err")"
  start_rtsp "$rtsp_port"
  wait_title "^$live_name — [0-9.]+ s \(live\) — reconnected 1×$" "live: server back"
  for _ in $(seq 200); do [ "$(title_time)" -gt "$t0" ] && break; sleep 0.05; done
  [ "$(title_time)" -gt "$t0" ] || fail "live: the time did not go on after the reconnection"
  xdotool key q
  wait_view_exit
  [ "$status" -eq 0 ] || fail "live: Q: exit status $status"
fi
echo "talvix-view: colour, size, title, keys, display, mouse, S, live source, reconnection and exit checked"
