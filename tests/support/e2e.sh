# What the shell end-to-end tests share. Source it after setting `work` (the test's folder);
# it ends every process in `pids` and removes `work` when the test ends.

pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  sleep 0.5
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap stop_all EXIT

# Says what failed, with the end of every output and log of the test and where each host of
# the test stands (its threads' stacks, when gdb is there), and ends the test.
fail() {
  echo "FAIL: $*"
  for f in "$work"/*.out "$work"/*.log "$work"/state/velloro/VelloroHost.log; do
    [ -f "$f" ] && { echo "--- $f"; tail -n 25 "$f"; }
  done
  if command -v gdb >/dev/null; then
    for pid in "${pids[@]}"; do
      [ "$(cat /proc/"$pid"/comm 2>/dev/null)" = velloro-host ] || continue
      echo "--- stacks of velloro-host $pid"
      timeout 30 gdb -p "$pid" -batch -ex "thread apply all bt 12" 2>/dev/null | grep -E '^(Thread|#)' | head -n 120
    done
  fi
  exit 1
}

# A loopback port nobody uses right now, below the kernel's range for outgoing connections
# (one from that range can be taken by a connection of a test beside this one before the
# host binds it).
free_port() {
  python3 - <<'PY'
import random, socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
for _ in range(200 if low > 12000 else 0):
    port = random.randint(10000, low - 1)
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
        print(port)
        break
    except OSError:
        pass
    finally:
        s.close()
else:
    s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()
PY
}

# wait_for SECONDS COMMAND...: true once COMMAND succeeds within that time.
wait_for() {
  local limit=$(( $1 * 10 )); shift
  for _ in $(seq "$limit"); do "$@" && return 0; sleep 0.1; done
  return 1
}

# start_xvfb WxH LOG: a private Xvfb; sets xvfb_pid and xvfb_display. Two servers picking a
# free number at the same moment can pick the same one: the loser exits and is started again.
# -noreset: otherwise the server resets whenever its last client leaves, and a client that
# connects during the reset waits for an answer for ever (the host checks the screen on
# connections of its own, one after another).
start_xvfb() {
  local size=$1 log=$2 number=$work/xvfb-display
  for _ in 1 2 3 4 5; do
    : >"$number"
    exec 3>"$number"
    Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset >"$log" 2>&1 &
    xvfb_pid=$!
    exec 3>&-
    wait_for 10 sh -c "test -s '$number' || ! kill -0 $xvfb_pid 2>/dev/null"
    if [ -s "$number" ] && kill -0 "$xvfb_pid" 2>/dev/null; then
      xvfb_display=:$(head -n1 "$number")
      return 0
    fi
    kill "$xvfb_pid" 2>/dev/null
  done
  return 1
}
