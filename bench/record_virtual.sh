#!/usr/bin/env bash
# Records a long take from a virtual input and reports what a DJ set cares about: samples the
# disk writer dropped (goal 0) and the recording process's CPU time as a share of one core (goal
# under 3 %). A private PulseAudio server with a 48 kHz stereo null sink is started for the run;
# a tone is played into the sink and its monitor is recorded.
#
#   bench/record_virtual.sh [SECONDS [PLAYER_LATENCY_MS]]
#
# SECONDS defaults to 600. PLAYER_LATENCY_MS, when given, makes the player ask the sink for that
# latency, so the sink (and its monitor, our input) works in blocks of about that size, as a
# low-latency interface would; by default the sink picks its own, larger blocks. Needs
# build/vantorell, pulseaudio, pacat and sox.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
latency=()
[ -n "${2:-}" ] && latency=(--latency-msec="$2")
program=$PWD/build/vantorell
[ -x "$program" ] || { echo "build the release tree first (build/vantorell)" >&2; exit 1; }

work=$(mktemp -d)
server_pid=
player_pid=
cleanup() {
  [ -n "$player_pid" ] && kill "$player_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/run" "$work/home"
chmod 700 "$work/run"
cat > "$work/default.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$work/run/native
load-module module-null-sink sink_name=bench_bus channels=2 rate=48000 format=float32le sink_properties=device.description=Bench_Bus
set-default-source bench_bus.monitor
PA
XDG_RUNTIME_DIR=$work/run HOME=$work/home pulseaudio -n --daemonize=no --system=false --exit-idle-time=-1 \
  --disallow-exit --use-pid-file=false --log-target=stderr -F "$work/default.pa" 2>"$work/pulse.log" &
server_pid=$!
export PULSE_SERVER=unix:$work/run/native
for _ in $(seq 600); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl info >/dev/null

# A tone for the whole take and a little more.
sox -q -n -r 48000 -c 2 -t raw -e float -b 32 - synth $((seconds + 10)) sine 440 vol 0.5 |
  pacat --raw --format=float32le --rate=48000 --channels=2 "${latency[@]}" --device=bench_bus &
player_pid=$!

/usr/bin/time -f '%U %S %e' -o "$work/time" \
  "$program" record -d "Monitor of Bench_Bus" --seconds "$seconds" -o "$work/take.wav" 2>"$work/stderr" || {
  tail -c 2000 "$work/stderr" >&2; exit 1; }

read -r user sys elapsed < "$work/time"
frames=$(sox --i -s "$work/take.wav")
dropped=$(grep -o 'dropped [0-9]* samples' "$work/stderr" | grep -o '[0-9]*' || echo 0)
tr '\r' '\n' < "$work/stderr" | grep '^recorded' || true
awk -v u="$user" -v s="$sys" -v e="$elapsed" -v f="$frames" -v d="$dropped" -v t="$seconds" 'BEGIN {
  printf "take: %d s requested, %.1f s in the file (%d frames at 48 kHz)\n", t, f / 48000, f
  printf "dropped samples: %d\n", d
  printf "cpu: %.2f s user + %.2f s system over %.1f s = %.2f %% of one core\n", u, s, e, 100 * (u + s) / e
}'
