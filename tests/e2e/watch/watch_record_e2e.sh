#!/usr/bin/env bash
# A phone watches with sound while a 1 kHz tone plays into the sound server; the
# recording must hold the screen as HEVC at the stream's size and the tone as AAC.
set -uo pipefail
host_bin=$1
phone_bin=$2
work=$(mktemp -d)
source "$(dirname "$0")/../../support/e2e.sh"

mkdir -p "$work"/{run,home,state,config,data,phone}
export HOME=$work/home XDG_RUNTIME_DIR=$work/run PULSE_RUNTIME_PATH=$work/run
export PULSE_SERVER=unix:$work/run/native
export XDG_STATE_HOME=$work/state XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus

cat >"$work/pa.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$work/run/native
load-module module-null-sink sink_name=velloro_test
set-default-sink velloro_test
PA
pulseaudio -n --daemonize=no --system=false --disallow-exit --exit-idle-time=-1 \
  --use-pid-file=false -F "$work/pa.pa" >"$work/pulse.log" 2>&1 &
pids+=($!)

start_xvfb 1280x720 "$work/xvfb.log" || fail "Xvfb did not start"
pids+=($xvfb_pid)
export DISPLAY=$xvfb_display
for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl info >/dev/null 2>&1 || fail "pulseaudio did not start"

sox -n -r 48000 -c 2 "$work/tone.wav" synth 60 sine 1000 vol 0.5 2>/dev/null || fail "sox"
paplay "$work/tone.wav" >"$work/paplay.log" 2>&1 &
pids+=($!)

session_port=$(free_port)
pairing_port=$(free_port)
"$host_bin" --headless --show-code --session-port "$session_port" --pairing-port "$pairing_port" \
  >"$work/host.out" 2>&1 &
pids+=($!)
# A busy machine (the whole suite at once) can take seconds to start the host.
for _ in $(seq 300); do grep -q '^velloro://' "$work/host.out" && break; sleep 0.1; done
url=$(grep -m1 '^velloro://' "$work/host.out") || fail "the host printed no invitation"

XDG_DATA_HOME=$work/phone "$phone_bin" pair "$url" >"$work/pair.out" 2>&1 || fail "pairing failed"
XDG_DATA_HOME=$work/phone timeout 40 "$phone_bin" watch --audio --seconds 6 --size 1170x2532 \
  --record "$work/rec.mkv" >"$work/watch.out" 2>&1 || fail "watch failed"
grep -q 'audio [1-9][0-9]* packets' "$work/watch.out" || fail "no sound packets counted"

probe=$(ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate,channels \
  -of default=noprint_wrappers=1 "$work/rec.mkv") || fail "ffprobe cannot read the recording"
size=$(grep -m1 '^stream ' "$work/watch.out" | awk '{print $2}')
echo "$probe" | grep -q '^codec_name=hevc$' || fail "no HEVC track: $probe"
echo "$probe" | grep -q '^codec_name=aac$' || fail "no AAC track: $probe"
echo "$probe" | grep -q '^sample_rate=48000$' || fail "sound not at 48 kHz: $probe"
echo "$probe" | grep -q '^channels=2$' || fail "sound not stereo: $probe"
[ "$(echo "$probe" | grep '^width=' | cut -d= -f2)x$(echo "$probe" | grep '^height=' | cut -d= -f2)" = "$size" ] \
  || fail "recorded size differs from the greeting's $size: $probe"
# Every picture is decoded (ffprobe counts decoded frames; no muxer second-guesses the
# time stamps), and the decoder reports nothing.
decoded=$(ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames \
  -of csv=p=0 "$work/rec.mkv" 2>"$work/vdecode.log") || fail "video does not decode"
[ -s "$work/vdecode.log" ] && fail "video decoding reported errors"
[ "${decoded:-0}" -gt 0 ] 2>/dev/null || fail "no picture decoded ($decoded)"

# The tone: 1 kHz within a few hertz, well above silence. Zero crossings of the decoded
# left channel over the recording's steady part.
ffmpeg -v error -i "$work/rec.mkv" -map 0:a -ac 1 -ar 48000 -f s16le "$work/sound.raw" || fail "sound does not decode"
python3 - "$work/sound.raw" <<'PY' || fail "the decoded sound is not the tone"
import struct, sys, math
data = open(sys.argv[1], "rb").read()
samples = struct.unpack("<%dh" % (len(data) // 2), data)
loud = [i for i, v in enumerate(samples) if abs(v) > 3000]
if len(loud) < 48000:
    sys.exit("less than a second of sound above silence (%d samples)" % len(loud))
part = samples[loud[0] + 4800 : loud[-1] - 4800]
rms = math.sqrt(sum(v * v for v in part) / len(part)) / 32768
crossings = sum(1 for a, b in zip(part, part[1:]) if a < 0 <= b)
freq = crossings / (len(part) / 48000)
print("tone %.1f Hz, rms %.3f over %.2f s" % (freq, rms, len(part) / 48000))
if abs(freq - 1000) > 5 or rms < 0.1:
    sys.exit(1)
PY
echo "1 passed, 0 failed"
