#!/usr/bin/env bash
# Click to first page and memory for a 2,000-, 20,000- and 100,000-page book in our
# reader beside calibre's `ebook-viewer` on the same text, timed the same way on both
# sides: by what the screen shows. Three rounds per size, ours and theirs alternated.
#
# The books: bench_reader_bigbook makes our paged book (12 lines of 24 CJK characters a
# page, a heading each fifth page) and writes the same text (--write-text), which
# bench/bigbook-epub.py turns into an EPUB: the same characters, headings and
# paragraphs (a page one paragraph, 250 pages a file). The sizes are matched by text,
# not by the peer's page count, which depends on its window and font.
#
# The criterion (bench_screen_watch, polling the root window every 30 ms; a poll
# costs a few milliseconds, so figures are high by up to one poll on both sides):
# - "click": ours: the main movie's toRead request inside bench_reader_bigbook (its
#   program is up, its library page shown); theirs: the book path sent to an
#   ebook-viewer that is already up and idle (its single-instance socket, the way a
#   second `ebook-viewer FILE` hands a book over), its window the size of ours.
# - "first page": the last change of the screen before it rests. Ours rests when the
#   harness reports the movie settled (no change for 1 s; it then holds the window 2 s);
#   theirs when the screen has not changed for 2 s while it shows a page of text (a dark
#   share above --done-dark, which the loading screen never reaches).
# - memory: the host's peak resident size (VmHWM, reset at the click through
#   clear_refs; ours: the harness's own figure, the same method), and the peak of the
#   summed PSS of the host and every process below it (web and render processes,
#   calibre's preparation worker) sampled every 100 ms from the click to the first page.
# calibre prepares a book for its viewer on the first open and keeps the result in its
# cache (our import does the same job once); the timed rounds are warm opens, and the
# first (preparing) open is reported beside them once per size.
#
# Needs: a build with bench_reader_bigbook and bench_screen_watch, Xvfb (xvfb-run),
# openbox, xdotool, python3, calibre (ebook-viewer) from Debian. The peer is
# only used, never installed, by this script: without it only our side is measured.
# Not part of the test run. Scratch in $PEERS_WORK (default /tmp/lexora-bigbook-peers;
# the books are kept there between runs).
#
# Usage: bench/reader-bigbook-peers.sh [build-dir] [pages...]   (default 2000 20000 100000)
set -euo pipefail

build=$(realpath "${1:-build}")
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(2000 20000 100000)
here=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1366x900x24" "$0" "$build" "${sizes[@]}"
fi
cmake --build "$build" --target bench_reader_bigbook bench_screen_watch >/dev/null
work=${PEERS_WORK:-/tmp/lexora-bigbook-peers}
mkdir -p "$work/books" "$work/runs"
export HOME=$work/home CALIBRE_CONFIG_DIRECTORY=$work/calibre-config XDG_CACHE_HOME=$work/cache \
  XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$CALIBRE_CONFIG_DIRECTORY" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# The peer's web engine refuses to run as root with its sandbox.
export QTWEBENGINE_DISABLE_SANDBOX=1
if command -v openbox >/dev/null && ! xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window; then
  openbox >/dev/null 2>&1 &
  wm=$!
  trap 'kill $wm 2>/dev/null || true' EXIT
  sleep 1
fi
peer=1
command -v ebook-viewer >/dev/null || { echo "ebook-viewer missing (apt-get install calibre): only ours is measured"; peer=0; }
watch=$build/bench/bench_screen_watch
darkmin=${DONE_DARK:-0.02}
# Our reader window's place and size on this screen; the peer's window is put there too,
# and only that rectangle is watched.
x=173 y=66 width=1020 height=764
crop=$x,$y,$width,$height

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# The log's figures from CLICK until the screen rested at or before REST: "first-ms tree-pss-MB host-hwm-KB".
figures() {
  python3 - "$1" "$2" "$3" <<'EOF'
import sys
log, click, rest = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
frames, mem = [], []
for line in open(log):
    f = line.split()
    if f[0] == 'f': frames.append(int(f[1]))
    if f[0] == 'm': mem.append((int(f[1]), int(f[2]), int(f[4])))
drawn = max([t for t in frames if click <= t <= rest] or [0])
window = [m for m in mem if click <= m[0] <= max(drawn, click) + 100]
pss = max([m[1] for m in window] or [0])
hwm = max([m[2] for m in window] or [0])
print(drawn - click if drawn else -1, round(pss / 1024), hwm)
EOF
}

# One run of ours on N pages: "first-ms tree-pss-MB host-peak-MB harness-first-page-ms harness-bookinfo-ms".
ours_run() {
  local n=$1 log=$work/runs/ours-$1.log err=$work/runs/ours-$1.err out pid click settled
  "$build/bench/bench_reader_bigbook" --pages "$n" --limit 120 --cache "$work/books" --hold 2 >"$work/runs/ours.out" 2>"$err" &
  pid=$!
  "$watch" --out "$log" --tree "$pid" --crop "$crop" --limit 200 --shot "$work/runs/ours-$n.png"
  wait "$pid" || true
  click=$(awk '/^click_epoch_ms/ {print $2}' "$err")
  settled=$(awk '/^settled_epoch_ms/ {print $2}' "$err")
  [ -n "$click" ] || { echo "failed: $(tail -3 "$err")"; return; }
  read -r first pss _ <<<"$(figures "$log" "$click" "$((settled + 1000))")"
  out=$(cat "$work/runs/ours.out")
  echo "$first $pss $(sed -n 's/.*host_peak_mb=\([0-9]*\).*/\1/p' <<<"$out") $(sed -n 's/.*first_page_ms=\([0-9-]*\).*/\1/p' <<<"$out")" \
    "$(sed -n 's/.*bookinfo_ms=\([0-9-]*\).*/\1/p' <<<"$out")"
}

viewer_prefs() {
  cat >"$CALIBRE_CONFIG_DIRECTORY/viewer-webengine.json" <<'EOF'
{"old_prefs_migrated": true, "session_data": {"controls_help_shown_count": 99,
 "standalone_misc_settings": {"singleinstance": true, "remember_last_read": false,
 "remember_window_geometry": false, "save_annotations_in_ebook": false}}}
EOF
}

# One run of ebook-viewer on FILE: "first-ms tree-pss-MB host-peak-MB".
peer_run() {
  local file=$1 tag=$2 log=$work/runs/peer-$2.log pid win="" click p address
  viewer_prefs
  ebook-viewer >"$work/runs/viewer.out" 2>&1 &
  pid=$!
  for _ in $(seq 200); do
    win=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | head -1 || true)
    [ -n "$win" ] && break
    sleep 0.1
  done
  [ -n "$win" ] || { echo "failed: no viewer window"; stop_tree "$pid"; return; }
  xdotool windowsize "$win" "$width" "$height" windowmove "$win" "$x" "$y"
  sleep 4  # up and idle
  address=$(cat "$work/address")
  for p in $(pgrep -P "$pid") "$pid"; do echo 5 >"/proc/$p/clear_refs" 2>/dev/null || true; done
  click=$(now_ms)
  "$watch" --out "$log" --tree "$pid" --crop "$crop" --limit 600 --after "$click" --done-still 2000 --done-dark "$darkmin" \
    --shot "$work/runs/peer-$tag.png" &
  local watcher=$!
  python3 -c 'import json, socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1].encode("latin-1").decode("unicode_escape").encode("latin-1"))
s.sendall(json.dumps([sys.argv[2], None]).encode())
s.close()' "$address" "$file"
  wait "$watcher" || true
  figures "$log" "$click" 99999999999999
  stop_tree "$pid"
}

# Ends the process PID started here and what it started.
stop_tree() {
  local kids
  kids=$(pgrep -P "$1" || true)
  kill "$1" $kids 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$1" $kids 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

median() { tr ' ' '\n' | grep . | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

if [ $peer = 1 ]; then
  calibre-debug -c "from calibre.utils.ipc import viewer_socket_address; print(repr(viewer_socket_address())[1:-1])" \
    >"$work/address"
fi
for n in "${sizes[@]}"; do
  epub=$work/books/big-$n.epub
  if [ ! -s "$epub" ]; then
    "$build/bench/bench_reader_bigbook" --pages "$n" --write-text "$work/books/big-$n.txt"
    python3 "$here/bench/bigbook-epub.py" "$work/books/big-$n.txt" "$epub"
    rm -f "$work/books/big-$n.txt"
  fi
  echo "== $n pages (EPUB $(($(stat -c %s "$epub") / 1024)) KiB)"
  if [ $peer = 1 ]; then
    rm -rf "$XDG_CACHE_HOME/calibre/ev2"
    read -r first pss hwm <<<"$(peer_run "$epub" "$n-prepare")"
    echo "ebook-viewer first open (preparing its cache): first_page_ms=$first tree_pss_peak_mb=$pss host_peak_mb=$((hwm / 1024))"
  fi
  ot="" op="" oh="" pt="" pp="" ph=""
  for round in 1 2 3; do
    read -r first pss host harness info <<<"$(ours_run "$n")"
    echo "ours    round $round: first_page_ms=$first tree_pss_peak_mb=$pss host_peak_mb=$host" \
      "(its own signals: bookInfo $info ms, first frame $harness ms)"
    ot+="$first " op+="$pss " oh+="$host "
    if [ $peer = 1 ]; then
      read -r first pss hwm <<<"$(peer_run "$epub" "$n-$round")"
      echo "ebook-viewer round $round: first_page_ms=$first tree_pss_peak_mb=$pss host_peak_mb=$((hwm / 1024))"
      pt+="$first " pp+="$pss " ph+="$((hwm / 1024)) "
    fi
  done
  mot=$(median <<<"$ot") mop=$(median <<<"$op") moh=$(median <<<"$oh")
  echo "median ours: first_page_ms=$mot tree_pss_peak_mb=$mop host_peak_mb=$moh"
  if [ $peer = 1 ]; then
    mpt=$(median <<<"$pt") mpp=$(median <<<"$pp") mph=$(median <<<"$ph")
    echo "median ebook-viewer: first_page_ms=$mpt tree_pss_peak_mb=$mpp host_peak_mb=$mph"
    awk -v a="$mot" -v b="$mpt" -v c="$moh" -v d="$mph" -v e="$mop" -v f="$mpp" \
      'BEGIN { printf "ratio ours/theirs: time %.2f, host peak %.2f, tree PSS peak %.2f\n", a / b, c / d, e / f }'
  fi
done
