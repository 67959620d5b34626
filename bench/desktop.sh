#!/usr/bin/env bash
# The desktop program's figures under Xvfb (software OpenGL):
#   - first frame: from starting the program to its first frame's description on disk
#   - idle: CPU and wakeups (context switches of all its threads) per second over 30 s
#   - resident memory at its peak
#   - frames per second while the pointer moves at 1000 Hz for 5 s, and the CPU it takes
#   - with VANTORELL_BENCH_NO_DEVICE=1: idle with no input device at all (no sound server, no
#     sound card), and the tempo thread's own wakeups per second
# Usage: bench/desktop.sh [build folder]   (after cmake --build --preset release)
set -euo pipefail
build=$(realpath "${1:-build}")
program=$build/vantorell-desktop
motion=$build/bench/pointer_motion
tmp=$(mktemp -d)
xvfb_pid=
app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# Xvfb names its display once it accepts connections.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 600); do grep -q . "$tmp/display" 2>/dev/null && break; sleep 0.1; done
display=:$(head -1 "$tmp/display")

mkdir -p "$tmp/home" "$tmp/run" && chmod 700 "$tmp/run"
ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# No input device at all: a sound server that is not there, and ALSA with no configuration.
no_device=()
if [ "${VANTORELL_BENCH_NO_DEVICE:-}" = 1 ]; then
  : >"$tmp/asound.conf"
  no_device=(PULSE_SERVER="unix:$tmp/run/no-server" ALSA_CONFIG_PATH="$tmp/asound.conf")
fi

launch() {
  rm -f "$tmp/probe.json" "$tmp/frames"
  env "${no_device[@]}" HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/run DISPLAY=$display DUNRIF_UPDATE_URL= \
    DBUS_SESSION_BUS_ADDRESS=unix:path=$tmp/run/no-bus VANTORELL_UI_PROBE=$tmp/probe.json \
    VANTORELL_UI_FRAMES=$tmp/frames "$program" 2>"$tmp/app.log" &
  app_pid=$!
  for _ in $(seq 6000); do [ -s "$tmp/probe.json" ] && break; sleep 0.01; done
}
finish() {
  kill -TERM $app_pid
  wait $app_pid || true
  app_pid=
}
# Context switches of the threads that live through the whole interval.
switch_table() { for t in /proc/"$1"/task/*; do echo "${t##*/} $(awk '/ctxt_switches/ {n += $2} END {print n}' "$t/status") $(tr ' ' _ <"$t/comm")"; done; }

# Run 1: start-up, then 30 s without input.
start=$(date +%s.%N)
launch
first=$(stat -c %.9Y "$tmp/probe.json")
echo "first frame: $(awk -v a="$start" -v b="$first" 'BEGIN {printf "%.0f ms", (b - a) * 1000}')"
sleep 3  # let the start settle before counting
c0=$(cpu_ticks $app_pid); switch_table $app_pid >"$tmp/s0"; t0=$(date +%s.%N)
sleep 30
c1=$(cpu_ticks $app_pid); switch_table $app_pid >"$tmp/s1"; t1=$(date +%s.%N)
wakeups=$(awk 'NR == FNR {a[$1] = $2; next} ($1 in a) {n += $2 - a[$1]} END {print n + 0}' "$tmp/s0" "$tmp/s1")
awk -v c="$((c1 - c0))" -v s="$wakeups" -v a="$t0" -v b="$t1" -v hz="$ticks" \
  'BEGIN {d = b - a; printf "idle 30 s: %.2f %% of a core, %.2f wakeups/s\n", 100 * c / hz / d, s / d}'
tempo=$(awk 'NR == FNR {a[$1] = $2; next} ($1 in a) && $3 == "tempo" {n += $2 - a[$1]} END {print n + 0}' "$tmp/s0" "$tmp/s1")
awk -v s="$tempo" -v a="$t0" -v b="$t1" 'BEGIN {printf "tempo thread: %.2f wakeups/s\n", s / (b - a)}'
echo "load while idle: $(cat /proc/loadavg)"
echo "peak resident memory: $(awk '/VmHWM/ {printf "%.0f MB", $2 / 1024}' /proc/$app_pid/status)"
finish
idle_frames=$(head -1 "$tmp/frames")
echo "frames drawn: $idle_frames (start-up and 30 s idle), longest $(sed -n 2p "$tmp/frames") ms of window-thread CPU"

# Run 2: start-up, then the pointer moving at 1000 Hz for 5 s.
launch
window=$(jq -r .window "$tmp/probe.json")
sleep 3
c0=$(cpu_ticks $app_pid); t0=$(date +%s.%N)
moves=$("$motion" "$display" "$window" 1000 5)
c1=$(cpu_ticks $app_pid); t1=$(date +%s.%N)
finish
motion_frames=$(head -1 "$tmp/frames")
awk -v m="$moves" -v c="$((c1 - c0))" -v a="$t0" -v b="$t1" -v hz="$ticks" -v f="$motion_frames" -v i="$idle_frames" \
  'BEGIN {d = b - a; printf "pointer at %.0f Hz for %.1f s: %.0f frames/s, %.0f %% of a core\n", m / d, d, (f - i) / d, 100 * c / hz / d}'
echo "load: $(uptime)"
