#!/usr/bin/env bash
# Updating a big library after a tenth of its files changed: `vantorell index` after `touch` on
# 10 % of 2,000 files, next to its floor measured in the same run: fingerprinting those files
# alone (indexing copies of them into a fresh library) plus one load and save of the big library
# (an index run in which nothing changed). Goal: the update under 2x that floor.
#
# The folder: 2,000 files of 20 s in FLAC at 44.1 kHz, cut from the singularity-music package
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
length=20
cores=$(nproc)
source_dir=/usr/share/games/singularity/music
mkdir -p "$music"

if (( $(find "$music" -type f | wc -l) < count )); then
  echo "making $count files of ${length} s in $music" >&2
  sources=()
  [[ -d $source_dir ]] && mapfile -t sources < <(find "$source_dir" -name '*.ogg' | sort)
  for ((i = 0; i < count; i++)); do
    out=$(printf '%s/piece-%04d.flac' "$music" "$i")
    if (( ${#sources[@]} > 0 )); then
      input=(-ss $(( (i / ${#sources[@]}) * 3 % 120 )) -i "${sources[i % ${#sources[@]}]}")
    else
      input=(-f lavfi -i "sine=f=$((100 + 7 * i)):beep_factor=3")
    fi
    ffmpeg -nostdin -v error -y "${input[@]}" -t "$length" -ar 44100 -ac 2 -c:a flac "$out" &
    (( (i + 1) % cores == 0 )) && wait
  done
  wait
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
