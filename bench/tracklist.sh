#!/usr/bin/env bash
# End to end: `vantorell tracklist` of a one-hour 48 kHz stereo WAV against the synthetic
# 10,000-track library of bench_identify (saved by it as a library file), with every core.
# The recording is real music from the singularity-music package (generated audio otherwise),
# so it reads, resamples, fingerprints and votes like a real set; the synthetic library does not
# hold its tracks, so the time and not the tracklist is the figure. Goal: above 250x real time.
#
#   bench/tracklist.sh [BUILD_DIR]    (default: build)
set -euo pipefail

build=${1:-build}
vantorell=$build/vantorell
[[ -x $vantorell && -x $build/bench/bench_identify ]] ||
  { echo "build vantorell and bench_identify first (cmake --build --preset release)" >&2; exit 1; }
work=${TMPDIR:-/tmp}/vantorell-bench-tracklist
mkdir -p "$work"
library=$work/library-10000.vantorell
if [[ ! -s $library ]]; then
  echo "saving the 10,000-track library" >&2
  VANTORELL_BENCH_SAVE_LIBRARY=$work "$build/bench/bench_identify" --benchmark_filter='/10000' >/dev/null
fi
set_wav=$work/set-48k.wav
if [[ ! -s $set_wav ]]; then
  echo "making one hour of 48 kHz stereo" >&2
  source_dir=/usr/share/games/singularity/music
  if [[ -d $source_dir ]]; then
    mapfile -t sources < <(find "$source_dir" -name '*.ogg' | sort)
    sox "${sources[@]}" "${sources[@]}" -r 48000 -c 2 -b 16 "$set_wav" trim 0 3600
  else
    sox -n -r 48000 -c 2 -b 16 "$set_wav" synth 3600 pinknoise vol 0.3
  fi
fi
seconds=$(soxi -D "$set_wav")
start=$(date +%s.%N)
"$vantorell" --db "$library" tracklist "$set_wav" >/dev/null 2>"$work/tracklist.log"
elapsed=$(echo "$(date +%s.%N) - $start" | bc -l)
printf 'tracklist of %.0f s of 48 kHz stereo against %s: %.2f s, %.1fx real time\n' "$seconds" \
  "$(basename "$library")" "$elapsed" "$(echo "$seconds / $elapsed" | bc -l)"
