#!/usr/bin/env bash
# Updating a big library after a tenth of its files changed: `vantorell index` after `touch` on
# 10 % of 2,000 files, next to its floor measured in the same run: fingerprinting those files
# alone (indexing copies of them into a fresh library) plus one load and save of the big library
# (an index run in which nothing changed). Goal: the update under 2x that floor.
#
# The folder: 2,000 files of 10 s in FLAC at 44.1 kHz, cut from the singularity-music package
# when it is installed, else generated tones over pink noise; made once and kept in
# $TMPDIR/vantorell-bench-reindex.
#
#   bench/reindex.sh [BUILD_DIR]    (default: build)
set -euo pipefail

build=${1:-build}
vantorell=$build/vantorell
[[ -x $vantorell ]] || { echo "build vantorell first (cmake --build --preset release)" >&2; exit 1; }
work=${TMPDIR:-/tmp}/vantorell-bench-reindex
music=$work/music
count=2000
length=10
cores=$(nproc)
source_dir=/usr/share/games/singularity/music
mkdir -p "$music"

if (( $(find "$music" -type f | wc -l) < count )); then
  echo "making $count files of ${length} s in $music" >&2
  # Each source decoded once; the pieces are cut from those.
  sources=()
  if [[ -d $source_dir ]]; then
    i=0
    while IFS= read -r ogg; do
      sox "$ogg" -r 44100 -c 2 "$work/source-$i.wav"
      sources+=("$work/source-$i.wav")
      i=$((i + 1))
    done < <(find "$source_dir" -name '*.ogg' | sort)
  else
    sox -n -r 44100 -c 2 "$work/source-0.wav" synth 300 pinknoise vol 0.2 : synth 300 sine 440 vol 0.2
    sources=("$work/source-0.wav")
  fi
  for ((i = 0; i < count; i++)); do
    # Sources in turn, starting points 7 s apart.
    sox "${sources[i % ${#sources[@]}]}" "$(printf '%s/piece-%04d.flac' "$music" "$i")" \
      trim $(( (i / ${#sources[@]}) * 7 % 56 )) "$length" &
    (( (i + 1) % cores == 0 )) && wait
  done
  wait
  rm -f "$work"/source-*.wav
fi

now() { date +%s.%N; }
timed() { local start; start=$(now); "$@" >/dev/null 2>&1; echo "$(now) - $start" | bc -l; }

library=$work/library.vantorell
rm -f "$library"
first=$(timed "$vantorell" --db "$library" index "$music")
unchanged=$(timed "$vantorell" --db "$library" index "$music")

# A tenth of the files, every tenth one.
mapfile -t touched < <(find "$music" -type f -name '*.flac' | sort | awk 'NR % 10 == 0')
copies=$work/copies
rm -rf "$copies" "$work/copies.vantorell"
mkdir -p "$copies"
cp "${touched[@]}" "$copies/"
fingerprint_only=$(timed "$vantorell" --db "$work/copies.vantorell" index "$copies")

touch "${touched[@]}"
update=$(timed "$vantorell" --db "$library" index "$music")

floor=$(echo "$fingerprint_only + $unchanged" | bc -l)
printf 'files %d (%d touched), library %d bytes, %d cores\n' "$count" "${#touched[@]}" "$(stat -c %s "$library")" "$cores"
printf 'index (first run):            %7.2f s\n' "$first"
printf 'index (unchanged):            %7.2f s   (one load and save)\n' "$unchanged"
printf 'fingerprinting touched alone: %7.2f s\n' "$fingerprint_only"
printf 'index after touch:            %7.2f s   %.2fx the floor\n' "$update" "$(echo "$update / $floor" | bc -l)"
