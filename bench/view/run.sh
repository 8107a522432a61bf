#!/usr/bin/env bash
# `velloro view` against the host on its private desktop, the viewer full screen on an Xvfb of
# its own at the same size: the first picture of a still screen (from the viewer's start until
# its display shows the host's solid background, over 5 starts), then glass-to-glass latency
# (velloro_glass_probe timing square flips).
# usage: bench/view/run.sh BUILD_DIR [SAMPLES]
set -uo pipefail
build=$(cd "${1:-build/default}" && pwd)
samples=${2:-60}
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; sleep 0.5; rm -rf "$work"' EXIT
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
mkdir -p "$work"/{run,vrun,home,state,config,data,phone}; chmod 700 "$work/run" "$work/vrun"
export HOME=$work/home XDG_STATE_HOME=$work/state XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus
mkdir -p "$work/config/velloro"
echo '{"virtualDisplay": false}' >"$work/config/velloro/defaults.json"
touch "$work/host.out"
(unset DISPLAY; XDG_RUNTIME_DIR=$work/run exec "$build/bin/velloro-host" --headless --show-code \
  --desktop-size 1280x800 --session-port "$(port)" --pairing-port "$(port)" </dev/null >"$work/host.out" 2>&1) &
pids+=($!)
for _ in $(seq 200); do grep -q '^velloro://' "$work/host.out" && break; sleep 0.1; done
host_display=$(grep -o 'on :[0-9]*' "$work/host.out" | head -n1 | cut -c4-)
XDG_DATA_HOME=$work/phone "$build/bin/velloro" pair "$(grep -m1 '^velloro://' "$work/host.out")" >/dev/null
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
exec 3>&-
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
viewer_display=:$(head -n1 "$work/display")
view=(env DISPLAY="$viewer_display" XDG_RUNTIME_DIR="$work/vrun" XDG_DATA_HOME="$work/phone"
  "$build/bin/velloro" view --fullscreen --size 1280x800)
DISPLAY=$host_display xsetroot -solid '#c02020'
sleep 1
for _ in 1 2 3 4 5; do
  "$build/bin/velloro_glass_probe" --first "$viewer_display" 1200 700 c02020 -- "${view[@]}" \
    2>/dev/null >>"$work/first"
  sleep 1
done
python3 - "$work/first" <<'PY'
import sys
lines = open(sys.argv[1]).read().split()
times = sorted(float(t) for t in lines if t.replace(".", "", 1).isdigit())
if times:
    print("first picture of a still screen: median %.0f ms, max %.0f ms over %d of 5 starts"
          % (times[len(times) // 2], times[-1], len(times)))
else:
    print("first picture of a still screen: never shown")
PY
"${view[@]}" >/dev/null 2>&1 &
pids+=($!)
sleep 4
"$build/bin/velloro_glass_probe" "$host_display" "$viewer_display" "$samples" | tail -n 1
