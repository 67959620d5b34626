#!/usr/bin/env bash
# Input meters and the headphone cue against a private PulseAudio server with two null sinks:
# "Bench_Bus" (the mixer: tones and clicks are played into it, its monitor is the input) and
# "Headphones" (the default sink, where the cue plays; its monitor is recorded).
#
#   bench/cue_virtual.sh [meter|delay|zeros|all] [SECONDS]
#
# meter: a 48 kHz stereo metering stream for SECONDS (default 60), its process CPU next to parec
#        reading the same source at the same block size, side by side (goal: at most 1.5x).
# delay: a click every 500 ms on the left channel, played through a combined sink into the mixer
#        and, swapped to the right channel, straight into the headphones; the headphones' monitor
#        then holds the direct click on the right and the cued one on the left, in one recording.
#        The delay between them, minus the cue output's own buffer latency as `pactl list
#        sink-inputs` reports it (goal: at most 50 ms).
# zeros: the cue at 44.1 kHz into 48 kHz headphones for SECONDS (default 600); the longest run of
#        silent frames in the headphones' monitor after the first 200 ms (goal: none over 1 ms).
# Needs build/bench/bench_cue (release build), pulseaudio, pacat, parec and sox.
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-all}
program=$PWD/build/bench/bench_cue
[ -x "$program" ] || { echo "build the release tree first (build/bench/bench_cue)" >&2; exit 1; }

work=$(mktemp -d)
server_pid=
players=()
cleanup() {
  for p in "${players[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# start_server RATE [MODULES]: the mixer sink at RATE, the headphones at 48 kHz.
start_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work/run" && mkdir -p "$work/run" "$work/home" && chmod 700 "$work/run"
  cat > "$work/default.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$work/run/native
load-module module-null-sink sink_name=bench_bus channels=2 rate=$1 format=float32le sink_properties=device.description=Bench_Bus
load-module module-null-sink sink_name=headphones channels=2 rate=48000 format=float32le sink_properties=device.description=Headphones
set-default-sink headphones
set-default-source bench_bus.monitor
${2:-}
PA
  XDG_RUNTIME_DIR=$work/run HOME=$work/home pulseaudio -n --daemonize=no --system=false --exit-idle-time=-1 \
    --disallow-exit --use-pid-file=false --log-target=stderr -F "$work/default.pa" 2>"$work/pulse.log" &
  server_pid=$!
  export PULSE_SERVER=unix:$work/run/native
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  pactl info >/dev/null
}

# play RATE RECIPE: into the mixer until the script ends.
play() {
  sox -q -n -r "$1" -c 2 -t raw -e float -b 32 - $2 |
    pacat --raw --format=float32le --rate="$1" --channels=2 --latency-msec=20 --device=bench_bus &
  players+=($!)
  sleep 1
}

# record SOURCE SECONDS FILE: exactly SECONDS of 48 kHz stereo float.
record() {
  # parec complains once head has taken enough and closed the pipe.
  { parec --raw --format=float32le --rate=48000 --channels=2 --latency-msec=5 --device="$1" 2>/dev/null || true; } |
    head -c $(( $2 * 48000 * 8 )) > "$3"
}

echo "load: $(uptime)"

if [ "$what" = meter ] || [ "$what" = all ]; then
  seconds=${2:-60}
  [ "$what" = all ] && seconds=60
  start_server 48000
  play 48000 "synth 3600 sine 440 vol 0.5"
  /usr/bin/time -f 'parec: %U s user + %S s system over %e s' \
    sh -c "parec --raw --format=float32le --rate=48000 --channels=2 --latency-msec=21 --device=bench_bus.monitor |
      head -c $(( seconds * 48000 * 8 )) > /dev/null" 2>"$work/parec.time" &
  parec_job=$!
  /usr/bin/time -f 'meter: %U s user + %S s system over %e s' "$program" meter "Monitor of Bench_Bus" "$seconds" \
    2>"$work/meter.time"
  wait "$parec_job"
  cat "$work/parec.time" "$work/meter.time"
  awk '/user/ { cpu[$1] = $2 + $6 } END { if (cpu["parec:"] > 0) printf "meter / parec: %.2f\n", cpu["meter:"] / cpu["parec:"] }' \
    "$work/parec.time" "$work/meter.time"
fi

if [ "$what" = delay ] || [ "$what" = all ]; then
  start_server 48000 "load-module module-remap-sink sink_name=phones_swapped master=headphones channels=2 master_channel_map=front-right,front-left channel_map=front-left,front-right remix=no
load-module module-combine-sink sink_name=both slaves=bench_bus,phones_swapped channels=2 rate=48000"
  # One click (2 ms at 0.9) every 500 ms, on the left only.
  sox -q -n -r 48000 -c 2 -t raw -e float -b 32 - synth 0.002 sine 1000 vol 0.9 pad 0 0.498 repeat 3600 remix 1 0 |
    pacat --raw --format=float32le --rate=48000 --channels=2 --latency-msec=20 --device=both &
  players+=($!)
  sleep 1
  "$program" cue "Monitor of Bench_Bus" 30 48000 > "$work/cue.out" &
  cue_job=$!
  sleep 5
  # The cue's sink input (the one that is not pacat or a module's): its buffer latency.
  pactl list sink-inputs > "$work/inputs.txt"
  latency=$(awk '
    function flush() { if (name == "Vantorell") printf "%.1f", buffer / 1000; name = "" }
    /^Sink Input/ { flush() }
    /Buffer Latency/ { buffer = $3 }
    /application.name = / { name = $3; gsub(/"/, "", name) }
    END { flush() }' "$work/inputs.txt")
  record headphones.monitor 10 "$work/heard.raw"
  echo "cue output buffer latency (pactl): ${latency:-?} ms"
  echo "mixer to headphones: $("$program" delay "$work/heard.raw")"
  wait "$cue_job"
  cat "$work/cue.out"
  grep -E 'Latency|application.name' "$work/inputs.txt"
fi

if [ "$what" = zeros ] || [ "$what" = all ]; then
  seconds=${2:-600}
  [ "$what" = all ] && seconds=600
  start_server 44100
  play 44100 "synth $(( seconds + 120 )) sine 441 vol 0.5"
  "$program" cue "Monitor of Bench_Bus" $(( seconds + 20 )) 44100 > "$work/cue.out" &
  cue_job=$!
  sleep 3
  # The mixer's own monitor beside it: gaps there are the player's or the server's, not the cue's.
  record bench_bus.monitor "$seconds" "$work/in.raw" & first=$!
  record headphones.monitor "$seconds" "$work/out.raw"; wait "$first"
  echo "44.1 kHz cued to 48 kHz: $("$program" zeros "$work/out.raw")"
  echo "the mixer's own monitor: $("$program" zeros "$work/in.raw")"
  kill "$cue_job" 2>/dev/null || true
fi
echo "load: $(uptime)"
