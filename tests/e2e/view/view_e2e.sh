#!/usr/bin/env bash
# A host on its private desktop and `velloro view` full screen on an X server of its own, both
# 1280x800 so that a place on one is the same place on the other: the viewer shows the host's
# screen, a click lands where it was made, typed text reaches the host's terminal, and copied
# text crosses both ways.
set -uo pipefail
host_bin=$1
phone_bin=$2
work=$(mktemp -d)
source "$(dirname "$0")/../../support/e2e.sh"

mkdir -p "$work"/{run,vrun,home,state,config,data,phone}
chmod 700 "$work/run" "$work/vrun"
export HOME=$work/home XDG_STATE_HOME=$work/state XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus
# The main display is what the viewer must show, place for place; a display of the phone's
# own size would sit beside it.
mkdir -p "$work/config/velloro"
echo '{"virtualDisplay": false}' >"$work/config/velloro/defaults.json"
touch "$work/host.out"
(unset DISPLAY; XDG_RUNTIME_DIR=$work/run exec "$host_bin" --headless --show-code --desktop-size 1280x800 \
  --session-port "$(free_port)" --pairing-port "$(free_port)" </dev/null >"$work/host.out" 2>&1) &
pids+=($!)
wait_for 20 grep -q '^velloro://' "$work/host.out" || fail "the host printed no invitation"
url=$(grep -m1 '^velloro://' "$work/host.out")
host_display=$(grep -o 'on :[0-9]*' "$work/host.out" | head -n1 | cut -c4-)
[ -n "$host_display" ] || fail "the host started no private desktop"
XDG_DATA_HOME=$work/phone "$phone_bin" pair "$url" >"$work/pair.out" 2>&1 || fail "pairing failed"

start_xvfb 1280x800 "$work/xvfb.out" || fail "Xvfb did not start"
pids+=($xvfb_pid)
viewer_display=$xvfb_display
DISPLAY=$viewer_display XDG_RUNTIME_DIR=$work/vrun XDG_DATA_HOME=$work/phone QT_QPA_PLATFORM=xcb \
  "$phone_bin" view --fullscreen --size 1280x800 >"$work/view.out" 2>&1 &
pids+=($!)

# The viewer shows what the host's screen shows.
same_screen() {
  DISPLAY=$host_display import -window root -resize 160x100! "$work/host.png" 2>/dev/null &&
    DISPLAY=$viewer_display import -window root -resize 160x100! "$work/viewer.png" 2>/dev/null || return 1
  local rmse
  rmse=$(compare -metric RMSE "$work/host.png" "$work/viewer.png" null: 2>&1 | sed 's/.*(\(.*\))/\1/')
  echo "$rmse" >"$work/rmse"
  python3 -c "import sys; sys.exit(0 if float('$rmse') < 0.06 else 1)"
}
wait_for 20 same_screen || fail "the viewer does not show the host's screen (RMSE $(cat "$work/rmse"))"

# A click at a place of the viewer lands at that place of the host.
DISPLAY=$viewer_display xdotool mousemove 320 600 click 1
pointer_there() {
  local at
  at=$(DISPLAY=$host_display xdotool getmouselocation 2>/dev/null) || return 1
  echo "$at" >"$work/pointer"
  python3 - "$at" <<'PY'
import re, sys
x, y = map(int, re.search(r"x:(\d+) y:(\d+)", sys.argv[1]).groups())
sys.exit(0 if abs(x - 320) <= 2 and abs(y - 600) <= 2 else 1)
PY
}
wait_for 5 pointer_there || fail "the click landed at $(cat "$work/pointer"), not 320,600"

# Typing into the viewer types into the host's terminal (clicked into focus first).
term=$(DISPLAY=$host_display xdotool search --class xterm | head -n1)
[ -n "$term" ] || fail "no terminal on the host's desktop"
eval "$(DISPLAY=$host_display xdotool getwindowgeometry --shell "$term")"
DISPLAY=$viewer_display xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
sleep 0.5
DISPLAY=$viewer_display xdotool type --delay 30 "touch $work/typed_Ok-1"
DISPLAY=$viewer_display xdotool key Return
wait_for 10 test -e "$work/typed_Ok-1" || fail "the typed command did not reach the host's terminal"

# Copied text crosses both ways.
printf 'from the host' | DISPLAY=$host_display xclip -selection clipboard -i
wait_for 10 sh -c "[ \"\$(DISPLAY=$viewer_display xclip -selection clipboard -o 2>/dev/null)\" = 'from the host' ]" ||
  fail "the host's clipboard did not reach the viewer"
printf 'from the viewer' | DISPLAY=$viewer_display xclip -selection clipboard -i
wait_for 10 sh -c "[ \"\$(DISPLAY=$host_display xclip -selection clipboard -o 2>/dev/null)\" = 'from the viewer' ]" ||
  fail "the viewer's clipboard did not reach the host"

# Files copied on the host come to this computer's Downloads/Velloro through the viewer's menu
# (out of full screen, where the menu bar shows): Host, three menus right to Clipboard, its
# second item "Get copied files".
echo "payload from the host" >"$work/hostfile.txt"
printf 'file://%s\n' "$work/hostfile.txt" | DISPLAY=$host_display xclip -selection clipboard -t text/uri-list -i
DISPLAY=$viewer_display xdotool key F11
sleep 1
DISPLAY=$viewer_display xdotool mousemove 20 8 click 1
sleep 0.5
DISPLAY=$viewer_display xdotool key Right Right Right
sleep 0.3
DISPLAY=$viewer_display xdotool key Down Return
saved=$work/home/Downloads/Velloro/hostfile.txt
wait_for 15 test -f "$saved" || fail "the host's copied file did not arrive in $saved"
[ "$(cat "$saved")" = "payload from the host" ] || fail "the file arrived changed: $(cat "$saved")"
echo "viewer e2e: screen, click, typing, clipboard and files ok"
