#!/usr/bin/env bash
# Indexing a music folder with every core, next to FFmpeg decoding the same files (decode only,
# one single-threaded process per core) in the same run. Decoding is the floor that indexing
# stands on: it also mixes down, resamples and fingerprints every file.
#
# The folder: 54 files of 200 s (3 hours) in MP3, FLAC and Ogg Vorbis, cut from the
# singularity-music package when it is installed, else generated tones over pink noise. They
# are made once and kept in $TMPDIR/vantorell-bench-index.
#
#   bench/index.sh [BUILD_DIR]    (default: build)
set -euo pipefail

build=${1:-build}
# The whole command when it is built, else the small driver of the same library call.
if [[ -x $build/vantorell ]]; then
  index_run() { "$build/vantorell" --db "$2" index "$1" 2>"$3"; tail -n 2 "$3" | paste -sd " "; }
else
  index_run() { "$build/bench/bench_index" "$1" "$2" 2>"$3"; }
fi
work=${TMPDIR:-/tmp}/vantorell-bench-index
music=$work/music
count=54
length=200
cores=$(nproc)
source_dir=/usr/share/games/singularity/music
mkdir -p "$music"

# One file: piece-NN in the format of its number.
make_piece() {
  local i=$1 ext codec input
  case $((i % 3)) in
    0) ext=mp3; codec=(-c:a libmp3lame -q:a 2) ;;
    1) ext=flac; codec=(-c:a flac) ;;
    2) ext=ogg; codec=(-c:a libvorbis -q:a 5) ;;
  esac
  if (( ${#sources[@]} > 0 )); then
    input=(-stream_loop -1 -ss $(( (i / ${#sources[@]}) * 37 )) -i "${sources[i % ${#sources[@]}]}")
  else
    input=(-f lavfi -i "anoisesrc=c=pink:a=0.1:seed=$i" -f lavfi -i "sine=f=$((200 + 37 * i)):beep_factor=3")
    codec=(-filter_complex amix=inputs=2 "${codec[@]}")
  fi
  ffmpeg -nostdin -v error -y "${input[@]}" -t "$length" -ar 44100 -ac 2 "${codec[@]}" \
    "$music/$(printf 'piece-%02d.%s' "$i" "$ext")"
}

if (( $(find "$music" -type f | wc -l) < count )); then
  echo "making $count files of ${length} s in $music" >&2
  sources=()
  [[ -d $source_dir ]] && mapfile -t sources < <(find "$source_dir" -name '*.ogg' | sort)
  for ((i = 0; i < count; i++)); do
    make_piece "$i" &
    (( (i + 1) % cores == 0 )) && wait
  done
  wait
fi

[[ -x $build/vantorell || -x $build/bench/bench_index ]] ||
  { echo "build vantorell or bench_index first (cmake --build --preset release)" >&2; exit 1; }

audio_seconds=$(find "$music" -type f -print0 |
  xargs -0 -n 1 ffprobe -v error -show_entries format=duration -of csv=p=0 | paste -sd+ | bc)
hours=$(echo "$audio_seconds / 3600" | bc -l)
now() { date +%s.%N; }

library=$work/library.vantorell
rm -f "$library"
start=$(now)
index_run "$music" "$library" "$work/first.log" >"$work/first.txt"
index_seconds=$(echo "$(now) - $start" | bc -l)

start=$(now)
index_run "$music" "$library" "$work/again.log" >"$work/again.txt"
again_seconds=$(echo "$(now) - $start" | bc -l)

start=$(now)
find "$music" -type f -print0 | xargs -0 -P "$cores" -I{} ffmpeg -nostdin -v fatal -threads 1 -i {} -f null -
ffmpeg_seconds=$(echo "$(now) - $start" | bc -l)

size=$(stat -c %s "$library")
printf 'files %d, audio %.2f h, %d cores\n' "$(find "$music" -type f | wc -l)" "$hours" "$cores"
printf 'index (first run):   %7.2f s  %7.1fx real time   %s\n' "$index_seconds" \
  "$(echo "$audio_seconds / $index_seconds" | bc -l)" "$(cat "$work/first.txt")"
printf 'index (unchanged):   %7.2f s\n' "$again_seconds"
printf 'ffmpeg decode only:  %7.2f s  %7.1fx real time\n' "$ffmpeg_seconds" "$(echo "$audio_seconds / $ffmpeg_seconds" | bc -l)"
printf 'index / ffmpeg throughput: %.2f\n' "$(echo "$ffmpeg_seconds / $index_seconds" | bc -l)"
printf 'library file: %d bytes, %.2f MB per hour of audio\n' "$size" "$(echo "$size / $hours / 1000000" | bc -l)"
