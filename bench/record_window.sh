#!/usr/bin/env bash
# A long take from the desktop window next to `vantorell record` of the same virtual input, side
# by side. A private PulseAudio server with a 48 kHz stereo null sink plays a tone; the desktop
# (under Xvfb) records the sink's monitor from its Record tab while the console program records it
# too. Once the take runs, the window is iconified (as a window manager does it, see
# iconify_window) and the two processes' CPU time is counted over the take; the window is then
# restored and stopped with its Stop button. Reports:
#   - dropped samples of both takes (goal 0) and their lengths
#   - CPU of the desktop process over the iconified take, next to the console program's (goal
#     at most 1.2 times)
#   - the desktop's resident memory 5 s into the take and at its end (goal: growth under 5 MB)
# The frame time with the Record tab shown is bench_record_tab's.
#
#   bench/record_window.sh [SECONDS] [build folder]     (SECONDS defaults to 600)
#
# Needs Xvfb, xdotool, jq, pulseaudio, pacat and sox.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
build=$(realpath "${2:-build}")
desktop=$build/vantorell-desktop
console=$build/vantorell
iconify=$build/bench/iconify_window
for p in "$desktop" "$console" "$iconify"; do [ -x "$p" ] || { echo "build the release tree first ($p)" >&2; exit 1; }; done

work=$(mktemp -d)
server_pid= player_pid= xvfb_pid= app_pid= cli_pid=
cleanup() {
  for pid in $cli_pid $app_pid $player_pid $xvfb_pid; do kill "$pid" 2>/dev/null || true; done
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/run" "$work/home" "$work/pulse-home"
chmod 700 "$work/run"
cat > "$work/default.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$work/run/native
load-module module-null-sink sink_name=bench_bus channels=2 rate=48000 format=float32le sink_properties=device.description=Bench_Bus
load-module module-null-sink sink_name=headphones channels=2 rate=48000 format=float32le sink_properties=device.description=Headphones
set-default-sink headphones
set-default-source bench_bus.monitor
PA
XDG_RUNTIME_DIR=$work/run HOME=$work/pulse-home pulseaudio -n --daemonize=no --system=false --exit-idle-time=-1 \
  --disallow-exit --use-pid-file=false --log-target=stderr -F "$work/default.pa" 2>"$work/pulse.log" &
server_pid=$!
export PULSE_SERVER=unix:$work/run/native
for _ in $(seq 600); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl info >/dev/null

sox -q -n -r 48000 -c 2 -t raw -e float -b 32 - synth $((seconds + 60)) sine 440 vol 0.5 |
  pacat --raw --format=float32le --rate=48000 --channels=2 --device=bench_bus &
player_pid=$!

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 600); do grep -q . "$work/display" 2>/dev/null && break; sleep 0.1; done
display=:$(head -1 "$work/display")

probe=$work/probe.json
HOME=$work/home XDG_RUNTIME_DIR=$work/run DISPLAY=$display DUNRIF_UPDATE_URL= \
  DBUS_SESSION_BUS_ADDRESS=unix:path=$work/run/no-bus VANTORELL_UI_PROBE=$probe "$desktop" 2>"$work/app.log" &
app_pid=$!
for _ in $(seq 6000); do [ -s "$probe" ] && break; sleep 0.01; done
window=$(jq -r .window "$probe")

widget() { jq -c --arg id "$1" '.widgets[] | select(.id == $id)' "$probe" 2>/dev/null | head -1; }
label() { widget "$1" | jq -r '.label // empty'; }
click() {
  local w; w=$(widget "$1")
  [ -n "$w" ] || { echo "no widget $1" >&2; return 1; }
  DISPLAY=$display xdotool mousemove --window "$window" \
    "$(jq -r '(.x + .w / 2) | floor' <<<"$w")" "$(jq -r '(.y + .h / 2) | floor' <<<"$w")" click 1
}
wait_label() {  # id, label, seconds
  for _ in $(seq $(($3 * 10))); do [ "$(label "$1")" = "$2" ] && return 0; sleep 0.1; done
  echo "$1 never read '$2' (status: $(jq -r '.status // empty' "$probe"))" >&2; return 1
}
ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

# Both takes start together; the console program runs a little longer than the window's take.
wait_label record-stop Record 60
"$console" record -d "Monitor of Bench_Bus" --seconds $((seconds + 20)) -o "$work/console.wav" 2>"$work/console.log" &
cli_pid=$!
for _ in 1 2 3 4 5; do click record-stop; wait_label record-stop Stop 10 && break; done
sleep 5
rss_start=$(rss_kb $app_pid)
DISPLAY=$display "$iconify" "$display" "$window" iconify
sleep 1
a0=$(cpu_ticks $app_pid); c0=$(cpu_ticks $cli_pid); t0=$(date +%s.%N)
sleep $((seconds - 10))
a1=$(cpu_ticks $app_pid); c1=$(cpu_ticks $cli_pid); t1=$(date +%s.%N)
"$iconify" "$display" "$window" restore
sleep 2
rss_end=$(rss_kb $app_pid)
peak=$(awk '/VmHWM/ {print $2}' "/proc/$app_pid/status")
click record-stop
wait_label record-stop Record 60
summary=$(label take-summary)
status=$(jq -r '.status // ""' "$probe")
wait "$cli_pid" || true
cli_pid=
take=$work/home/Music/Vantorell/set.wav
console_dropped=$(grep -o 'dropped [0-9]* samples' "$work/console.log" | grep -o '[0-9]*' || echo 0)
window_dropped=$(grep -o 'dropped [0-9]* samples' <<<"$status" | grep -o '[0-9]*' || echo 0)

echo "window take: $(sox --i -D "$take") s, dropped samples: $window_dropped ($summary)"
echo "console take: $(sox --i -D "$work/console.wav") s, dropped samples: $console_dropped"
awk -v a="$((a1 - a0))" -v c="$((c1 - c0))" -v s="$t0" -v e="$t1" -v hz="$ticks" 'BEGIN {
  d = e - s
  printf "cpu over %.0f s with the window iconified: desktop %.2f %% of a core, console %.2f %% (ratio %.2f)\n",
    d, 100 * a / hz / d, 100 * c / hz / d, (c > 0 ? a / c : 0)
}'
awk -v s="$rss_start" -v e="$rss_end" -v p="$peak" 'BEGIN {
  printf "desktop resident memory: %.1f MB 5 s in, %.1f MB at the end (growth %.2f MB), peak %.1f MB\n",
    s / 1024, e / 1024, (e - s) / 1024, p / 1024
}'
echo "load: $(uptime)"
