#!/usr/bin/env bash
# The desktop window while "Index" runs on a folder of 200 generated tracks with every core:
#   - key latency: a key typed into a text field (xdotool) until the frame that shows it has
#     been described on disk; from xdotool's start (an upper bound: it includes starting
#     xdotool) and from its end; median and p95 over the keys typed during the run
#   - the index run from the window (click to totals line) next to `vantorell index` of the
#     same folder alone, in the same run
# The folder (200 FLAC files of 30 s, tones over pink noise) is made once and kept in
# $TMPDIR/vantorell-bench-window-index.
#
#   bench/window_index.sh [BUILD_DIR]    (default: build; after cmake --build --preset release)
set -euo pipefail

build=$(realpath "${1:-build}")
program=$build/vantorell-desktop
work=${TMPDIR:-/tmp}/vantorell-bench-window-index
music=$work/music
count=200
length=30
cores=$(nproc)
[[ -x $program && -x $build/vantorell ]] || { echo "build vantorell and vantorell-desktop first" >&2; exit 1; }

mkdir -p "$music"
if (( $(find "$music" -name '*.flac' | wc -l) < count )); then
  echo "making $count files of ${length} s in $music" >&2
  for ((i = 0; i < count; i++)); do
    ffmpeg -nostdin -v error -y -f lavfi -i "anoisesrc=c=pink:a=0.1:seed=$i" \
      -f lavfi -i "sine=f=$((200 + 7 * i)):beep_factor=3" -filter_complex amix=inputs=2 -t "$length" \
      -ar 44100 -ac 2 "$music/$(printf 'track-%03d.flac' "$i")" &
    (( (i + 1) % cores == 0 )) && wait
  done
  wait
fi

tmp=$(mktemp -d)
xvfb_pid=
app_pid=
cleanup() {
  [[ -n $app_pid ]] && kill "$app_pid" 2>/dev/null || true
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

echo "load before: $(uptime)"

# The anchor: the console program alone.
start=$(date +%s.%N)
"$build/vantorell" --db "$tmp/alone.vantorell" index "$music" 2>"$tmp/alone.log"
alone=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN {printf "%.2f", b - a}')
echo "vantorell index alone: $alone s  ($(tail -n 1 "$tmp/alone.log"))"

# The window, with the music folder already chosen.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 600); do grep -q . "$tmp/display" 2>/dev/null && break; sleep 0.1; done
display=:$(head -1 "$tmp/display")
mkdir -p "$tmp/home/.vantorell" "$tmp/run" && chmod 700 "$tmp/run"
jq -n --arg music "$music" --arg out "$tmp/home/Music/Vantorell" \
  '{device_id: "", pair: 1, sample_rate: 48000, output_dir: $out, library_dir: $music, level_and_match: true}' \
  >"$tmp/home/.vantorell/ui.json"
HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/run DISPLAY=$display DUNRIF_UPDATE_URL= \
  DBUS_SESSION_BUS_ADDRESS=unix:path=$tmp/run/no-bus PULSE_SERVER=unix:$tmp/run/no-pulse \
  VANTORELL_LIBRARY=$tmp/window.vantorell VANTORELL_UI_PROBE=$tmp/probe.json "$program" 2>"$tmp/app.log" &
app_pid=$!
for _ in $(seq 6000); do [[ -s $tmp/probe.json ]] && break; sleep 0.01; done

# Clicks the widget by id (its middle, from the latest description), types keys, times them.
DISPLAY=$display python3 - "$tmp/probe.json" <<'EOF'
import json, os, subprocess, sys, time

probe = sys.argv[1]
cache = {"key": None, "doc": None}

def doc():
    # Parsed again only when the file was replaced (it is renamed into place whole).
    while True:
        try:
            st = os.stat(probe)
            key = (st.st_ino, st.st_mtime_ns, st.st_size)
            if key != cache["key"]:
                with open(probe) as f:
                    cache["doc"] = json.load(f)
                cache["key"] = key
            return cache["doc"]
        except (OSError, ValueError):
            time.sleep(0.001)

def widget(d, key):
    for w in d["widgets"]:
        if w.get("id") == key or w.get("label") == key:
            return w
    return None

def wait(condition, limit=120):
    deadline = time.time() + limit
    while time.time() < deadline:
        d = doc()
        if condition(d):
            return d
        time.sleep(0.002)
    sys.exit("timed out")

def click(key):
    d = wait(lambda d: d.get("settled") and widget(d, key))
    w = widget(d, key)
    subprocess.run(["xdotool", "mousemove", "--window", str(d["window"]), str(int(w["x"] + w["w"] / 2)),
                    str(int(w["y"] + w["h"] / 2)), "click", "1"], check=True)

def value(d):
    w = widget(d, "save-to")
    return w.get("value", "") if w else ""

def running(d):
    return widget(d, "job-label") is not None

# One key typed into the Record tab's folder field: (from xdotool's start, from its end) in ms.
def key():
    before = len(value(doc()))
    t0 = time.time()
    subprocess.run(["xdotool", "key", "x"], check=True)
    t1 = time.time()
    while time.time() < t0 + 10:
        if len(value(doc())) > before:
            seen = time.time()
            return (seen - t0) * 1000, (seen - t1) * 1000
        time.sleep(0.001)
    sys.exit("a key was not shown within 10 s")

def focus_field():
    click("tab:Record")
    wait(lambda d: widget(d, "save-to") is not None)
    click("save-to")
    wait(lambda d: d.get("settled"))

def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]

def report(name, keys):
    a = [k[0] for k in keys]
    b = [k[1] for k in keys]
    print(f"{name}: {len(keys)} keys")
    print(f"  from xdotool's start: median {pct(a, 50):.1f} ms, p95 {pct(a, 95):.1f} ms, max {max(a):.1f} ms")
    print(f"  from xdotool's end:   median {pct(b, 50):.1f} ms, p95 {pct(b, 95):.1f} ms, max {max(b):.1f} ms")

# Without a job first: the same keys on an idle window.
focus_field()
idle = []
for _ in range(60):
    idle.append(key())
    time.sleep(0.05)

click("tab:Identify")
wait(lambda d: widget(d, "Index") and widget(d, "Index")["enabled"])
click("Index")
started = time.time()
wait(running)
focus_field()
busy = []
while running(doc()):
    k = key()
    if not running(doc()):
        break  # the run ended while this key was on its way
    busy.append(k)
    time.sleep(0.05)
finished = time.time()

print(f"index run from the window: {finished - started:.2f} s  ({doc().get('library', '')})")
report("keys on the idle window", idle)
if busy:
    report("keys while indexing", busy)
EOF
echo "load after: $(uptime)"
