#!/usr/bin/env bash
# With a DISPLAY that cannot be opened and no sound server, the host says so, starts its private
# desktop at the asked size with a sound server of its own, and a phone watching with sound
# records the tone played into that desktop.
set -uo pipefail
host_bin=$1
phone_bin=$2
work=$(mktemp -d)
# Every process started goes into `pids`: the support script ends them all with the test.
source "$(dirname "$0")/../../support/e2e.sh"

mkdir -p "$work"/{run,home,state,config,data,phone}
chmod 700 "$work/run"
export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_STATE_HOME=$work/state
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus
# No sound server anywhere: the desktop must bring its own.
export PULSE_SERVER=unix:$work/no-pulse
export DISPLAY=:239

touch "$work/host.out"
"$host_bin" --headless --show-code --desktop-size 1280x800 --session-port "$(free_port)" \
  --pairing-port "$(free_port)" </dev/null >"$work/host.out" 2>&1 &
host_pid=$!
pids+=("$host_pid")
for _ in $(seq 150); do grep -q '^velloro://' "$work/host.out" && break; sleep 0.1; done
url=$(grep -m1 '^velloro://' "$work/host.out") || fail "the host printed no invitation"

first=$(head -n1 "$work/host.out")
[[ $first =~ ^cannot\ open\ display\ :239:\ started\ a\ private\ desktop\ \((Xorg\ \(dummy\)|Xvfb)\)\ on\ :([0-9]+),\ sound\ server:\ its\ own ]] ||
  fail "first line: $first"
number=${BASH_REMATCH[2]}
[ "$number" -ge 20 ] || fail "the private desktop took :$number, below :20"
dimensions=$(DISPLAY=:$number xdpyinfo 2>&1 | grep dimensions)
grep -q 'dimensions: *1280x800 pixels' <<<"$dimensions" || fail "the private desktop is not 1280x800: $dimensions"

socket=$(ls -d "$work"/run/velloro-desktop-*/pulse-native 2>/dev/null | head -n1)
[ -S "$socket" ] || fail "no sound server socket in the private desktop's folder"
sox -n -r 48000 -c 2 "$work/tone.wav" synth 30 sine 1000 vol 0.5 2>/dev/null || fail "sox"
PULSE_SERVER=unix:$socket paplay "$work/tone.wav" >"$work/paplay.out" 2>&1 &
play_pid=$!
pids+=("$play_pid")

XDG_DATA_HOME=$work/phone "$phone_bin" pair "$url" >"$work/pair.out" 2>&1 || fail "pairing failed"
XDG_DATA_HOME=$work/phone timeout 40 "$phone_bin" watch --audio --seconds 8 \
  --record "$work/rec.mkv" >"$work/watch.out" 2>&1 || fail "watch failed"
grep -q '^recorded [0-9.]* s to ' "$work/watch.out" || fail "watch did not say what it recorded"
probe=$(ffprobe -v error -show_entries stream=codec_name:format=duration \
  -of default=noprint_wrappers=1 "$work/rec.mkv") || fail "ffprobe cannot read the recording"
grep -q '^codec_name=aac$' <<<"$probe" || fail "no AAC track: $probe"
duration=$(grep '^duration=' <<<"$probe" | cut -d= -f2)
python3 -c "import sys; sys.exit(0 if float('$duration') > 2.5 else 1)" ||
  fail "the recording lasts $duration s of the 8 watched"
ffmpeg -v error -i "$work/rec.mkv" -map 0:a -ac 1 -f s16le "$work/sound.raw" || fail "sound does not decode"
python3 - "$work/sound.raw" <<'PY' || fail "the recording holds no tone"
import struct, sys
data = open(sys.argv[1], "rb").read()
samples = struct.unpack("<%dh" % (len(data) // 2), data)
loud = sum(1 for v in samples if abs(v) > 3000)
print("%d loud samples" % loud)
sys.exit(0 if loud > 24000 else 1)
PY
kill "$host_pid" 2>/dev/null; wait "$host_pid" 2>/dev/null; host_pid=

# --display picks the number; one that is taken is said, not silently replaced. Copies of this
# test side by side start their scan at different numbers, and one that loses a race tries the
# next.
asked=
for attempt in 1 2 3; do
  candidate=$(( 60 + ($$ * 7 + attempt * 31) % 400 ))
  while [ -e /tmp/.X$candidate-lock ] || [ -e /tmp/.X11-unix/X$candidate ]; do candidate=$((candidate + 1)); done
  : >"$work/host2.out"
  "$host_bin" --headless --display "$candidate" --session-port "$(free_port)" --pairing-port "$(free_port)" \
    </dev/null >"$work/host2.out" 2>&1 &
  host_pid=$!
  pids+=("$host_pid")
  for _ in $(seq 100); do grep -q 'private desktop' "$work/host2.out" && break; sleep 0.1; done
  if grep -q "started a private desktop (.*) on :$candidate" "$work/host2.out"; then
    asked=$candidate
    break
  fi
  kill "$host_pid" 2>/dev/null; wait "$host_pid" 2>/dev/null; host_pid=
done
[ -n "$asked" ] || fail "--display: $(head -n2 "$work/host2.out")"
# (A runtime folder of its own: one host per user would stop it before it looks at displays.)
mkdir -m 700 "$work/run3"
touch "$work/host3.out"
XDG_RUNTIME_DIR=$work/run3 "$host_bin" --headless --display "$asked" --session-port "$(free_port)" \
  --pairing-port "$(free_port)" </dev/null >"$work/host3.out" 2>&1 &
third=$!
pids+=("$third")
for _ in $(seq 100); do grep -q 'no private desktop\|already running' "$work/host3.out" && break; sleep 0.1; done
kill "$third" 2>/dev/null
grep -q "display :$asked is taken" "$work/host3.out" || fail "a taken --display: $(cat "$work/host3.out")"
echo "private desktop :$number with sound, --display :$asked: ok"
