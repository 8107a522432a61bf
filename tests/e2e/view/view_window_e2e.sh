#!/usr/bin/env bash
# `velloro view` as a desktop window, against a host on an X server whose screen is one still
# colour (the host sends a picture or two and then nothing): the viewer shows that colour; F11
# twice gives the window back its own size and place (under openbox); when the host quits the
# window says so and stays, and "Reconnect" once the host is back shows the host's screen
# again; the viewer leaves no process behind on a session without D-Bus. Neither side has a
# sound server, and each says so.
set -uo pipefail
host_bin=$1
phone_bin=$2
work=$(mktemp -d)
source "$(dirname "$0")/../../support/e2e.sh"

mkdir -p "$work"/{run,vrun,home,state,config,data,phone}
chmod 700 "$work/run" "$work/vrun"
export HOME=$work/home XDG_STATE_HOME=$work/state XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus PULSE_SERVER=unix:$work/no-pulse
export QT_QPA_PLATFORM=xcb

start_xvfb 1280x720 "$work/xvfb-host.log" || fail "the host's Xvfb did not start"
pids+=($xvfb_pid)
host_display=$xvfb_display
DISPLAY=$host_display xsetroot -solid '#c02020' || fail "xsetroot"

session_port=$(free_port)
start_host() { # LOG [OPTIONS...]
  local log=$1
  shift
  : >"$log"
  DISPLAY=$host_display XDG_RUNTIME_DIR=$work/run "$host_bin" --headless \
    --session-port "$session_port" "$@" </dev/null >"$log" 2>&1 &
  host_pid=$!
  pids+=($host_pid)
  wait_for 30 grep -q '^Status: Ready' "$log" || fail "the host did not get ready ($log)"
}
start_host "$work/host.out" --show-code --pairing-port "$(free_port)"
url=$(grep -m1 '^velloro://' "$work/host.out") || fail "the host printed no invitation"
XDG_DATA_HOME=$work/phone "$phone_bin" pair "$url" >"$work/pair.out" 2>&1 || fail "pairing failed"

# The phone side can tell that the host sends no sound.
XDG_DATA_HOME=$work/phone timeout 60 "$phone_bin" watch --audio --seconds 5 --size 640x360 \
  >"$work/watch.out" 2>&1 || fail "watch failed"
grep -q 'the host sends no sound: none arrived' "$work/watch.out" ||
  fail "watch --audio did not say that the host sends no sound"

start_xvfb 1280x800 "$work/xvfb-view.log" || fail "the viewer's Xvfb did not start"
pids+=($xvfb_pid)
viewer_display=$xvfb_display
DISPLAY=$viewer_display openbox >"$work/openbox.log" 2>&1 &
pids+=($!)
# A session without D-Bus: no bus address, and no bus in the runtime folder.
env -u DBUS_SESSION_BUS_ADDRESS VELLORO_TEST_MARK="$work" DISPLAY=$viewer_display \
  XDG_RUNTIME_DIR=$work/vrun XDG_DATA_HOME=$work/phone \
  "$phone_bin" view --audio --size 1280x720 >"$work/view.out" 2>&1 &
viewer_pid=$!
pids+=($viewer_pid)

viewer_window() {
  DISPLAY=$viewer_display xdotool search --onlyvisible --name '^Velloro ' 2>/dev/null | head -n1
}
has_window() { [ -n "$(viewer_window)" ]; }
wait_for 30 has_window || fail "no viewer window"
window=$(viewer_window)
title() { DISPLAY=$viewer_display xdotool getwindowname "$window" 2>/dev/null; }
[ "$(title)" = "Velloro — $(hostname)" ] || fail "the window's title is \"$(title)\""

# The middle of the viewer's window has COLOUR (#rrggbb), give or take the encoding.
shows() {
  local seen
  seen=$(DISPLAY=$viewer_display import -window "$window" -gravity center -crop 20x20+0+0 \
    -resize 1x1! -depth 8 txt:- 2>/dev/null | tail -n1 | grep -o '#[0-9A-Fa-f]\{6\}') || return 1
  echo "$seen" >"$work/seen"
  python3 - "$seen" "$1" <<'PY'
import sys
a, b = (bytes.fromhex(v[1:]) for v in sys.argv[1:3])
sys.exit(0 if max(abs(x - y) for x, y in zip(a, b)) <= 24 else 1)
PY
}
wait_for 20 shows '#c02020' || fail "the viewer does not show the host's still screen (middle: $(cat "$work/seen" 2>/dev/null))"
grep -q 'this computer has no sound server' "$work/view.out" ||
  fail "the viewer did not say that this computer has no sound server"

# Full screen and back: the window's own size and place again.
geometry() { DISPLAY=$viewer_display xdotool getwindowgeometry "$window" 2>/dev/null | tail -n2 | tr -s ' \n' ' '; }
before=$(geometry)
DISPLAY=$viewer_display timeout 10 xdotool windowactivate --sync "$window" >/dev/null 2>&1
DISPLAY=$viewer_display xdotool key F11
wait_for 10 sh -c "DISPLAY=$viewer_display xdotool getwindowgeometry $window | grep -q 'Geometry: 1280x800'" ||
  fail "F11 did not make the window full screen: $(geometry)"
DISPLAY=$viewer_display xdotool key F11
back_in_place() { [ "$(geometry)" = "$before" ]; }
wait_for 10 back_in_place || fail "after F11 twice the window is at $(geometry), not $before"

# The host quits: the window stays and says so.
kill "$host_pid"
wait_for 30 sh -c "DISPLAY=$viewer_display xdotool getwindowname $window | grep -q 'not connected'" ||
  fail "the window does not say that the connection ended (title \"$(title)\")"
kill -0 "$viewer_pid" 2>/dev/null || fail "the viewer ended with the connection"
# The window can hear of the end before the host has finished quitting, and a second host
# refuses to start beside it.
quit() {
  local state
  state=$(ps -o stat= -p "$host_pid" 2>/dev/null)
  [ -z "$state" ] || [ "${state:0:1}" = Z ]
}
wait_for 30 quit || fail "the host did not quit on SIGTERM"
wait "$host_pid" 2>/dev/null

# The host is back, showing another colour; Reconnect (Return) shows it in the same window.
DISPLAY=$host_display xsetroot -solid '#2040c0'
start_host "$work/host2.out"
DISPLAY=$viewer_display timeout 10 xdotool windowactivate --sync "$window" >/dev/null 2>&1
DISPLAY=$viewer_display xdotool key Return
connected() { [ "$(title)" = "Velloro — $(hostname)" ]; }
wait_for 30 connected || fail "the window did not reconnect (title \"$(title)\")"
wait_for 20 shows '#2040c0' || fail "after reconnecting the viewer does not show the host's screen (middle: $(cat "$work/seen" 2>/dev/null))"
[ "$(geometry)" = "$before" ] || fail "reconnecting moved the window to $(geometry)"

# The host quits again and Close (Escape) ends the viewer with the connection's exit code.
kill "$host_pid"
wait_for 30 sh -c "DISPLAY=$viewer_display xdotool getwindowname $window | grep -q 'not connected'" ||
  fail "the window does not say that the connection ended the second time"
DISPLAY=$viewer_display timeout 10 xdotool windowactivate --sync "$window" >/dev/null 2>&1
DISPLAY=$viewer_display xdotool key Escape
wait_for 20 sh -c "! kill -0 $viewer_pid 2>/dev/null" || fail "Close did not end the viewer"
wait "$viewer_pid"
code=$?
[ "$code" = 6 ] || fail "the viewer exited $code after the connection closed, not 6"
left=$(grep -l "VELLORO_TEST_MARK=$work" /proc/[0-9]*/environ 2>/dev/null |
  sed 's|/proc/\([0-9]*\)/environ|\1|' | while read -r p; do echo "$p $(cat /proc/"$p"/comm 2>/dev/null)"; done)
[ -z "$left" ] || fail "the viewer left processes behind: $left"
echo "viewer window e2e: still screen, full screen and back, reconnect, no process left"
