#!/usr/bin/env bash
# Our document viewer beside two other document viewers on the same generated
# 1,000-page PDF, under one Xvfb, and our search beside pdftotext + grep.
#
# Method:
# - The PDF is the one bench_docviewer draws (--write-pdf): 1,000 A5 pages, one
#   line of text each ("Benchmark page with some words on it, ..."; its end runs
#   off the page, so only what fits is text a search can find).
# - Ours: bench_docviewer's BM_FirstPageOf1000, in process: from handing the bytes
#   to the plug-in until the window's pixels below the toolbar show text; and the
#   process's peak memory. Mean of 5 runs.
# - The others: from starting the program on the file until a screenshot of its
#   window (xdotool search --name finds it, import takes it) shows dark (text)
#   pixels below its toolbar; each poll costs some tens of milliseconds, so the
#   figure is high by up to one poll. It includes the program's own start-up,
#   which ours does not (the program is already running when a book is opened).
#   Peak memory is the program's VmHWM when the page is seen. Best of 3 runs.
# - Search: bench_docviewer's BM_Search1000 (the viewer's search for "words",
#   until its status shows all the hits) beside `pdftotext FILE - | grep -c
#   words`, best of 5.
# Needs: a build with bench_docviewer, xvfb-run, xdotool, imagemagick,
# poppler-utils, and the two viewers (evince, zathura with its PDF plug-in),
# installed for this measurement only. Not part of the test run.
#
# Usage: bench/docviewer-compare.sh [build-dir]
set -euo pipefail

build=$(realpath "${1:-build}")
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$build"
fi

cmake --build "$build" --target bench_docviewer >/dev/null
work=$(mktemp -d /tmp/docviewer-compare.XXXXXX)
trap 'rm -rf "$work"' EXIT
# Private folders, so neither viewer reopens a remembered position or writes into
# the caller's home.
export HOME=$work/home XDG_CONFIG_HOME=$work/cfg XDG_DATA_HOME=$work/data XDG_STATE_HOME=$work/state \
  XDG_CACHE_HOME=$work/cache
mkdir -p "$HOME" "$XDG_CONFIG_HOME/zathura" "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$XDG_CACHE_HOME"
# Its default black surround would read as text to the test below.
echo 'set default-bg "#808080"' >"$XDG_CONFIG_HOME/zathura/zathurarc"
pdf=$work/bench-1000.pdf
"$build/bench/bench_docviewer" --write-pdf="$pdf"
echo "document: $pdf, $(($(stat -c %s "$pdf") / 1024)) KiB, $(pdfinfo "$pdf" | awk '/^Pages:/ {print $2}') pages"

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# Whether the band below the toolbar of window $1 shows a page with text: some
# white (the page) and a little, not much, dark (its text). A window not yet drawn
# is all black or all background.
page_shown() {
  import -silent -window "$1" "$work/shot.png" 2>/dev/null || return 1
  convert "$work/shot.png" -crop 100%x300+0+110 +repage -colorspace gray "$work/band.png" 2>/dev/null || return 1
  local dark white
  dark=$(convert "$work/band.png" -threshold 30% -negate -format '%[fx:mean]' info:)
  white=$(convert "$work/band.png" -threshold 95% -format '%[fx:mean]' info:)
  awk -v d="$dark" -v w="$white" 'BEGIN { exit !(d > 0.0005 && d < 0.3 && w > 0.05) }'
}

# Starts "$@" on the PDF, waits for its window and for text in it; prints
# "milliseconds peak-KiB".
first_page() {
  local start pid win="" took peak
  start=$(now_ms)
  "$@" "$pdf" >/dev/null 2>&1 &
  pid=$!
  while :; do
    if [ -z "$win" ]; then
      win=$(xdotool search --onlyvisible --pid "$pid" --name 'bench-1000' 2>/dev/null | head -1 || true)
    fi
    if [ -n "$win" ] && page_shown "$win"; then break; fi
    if [ $(($(now_ms) - start)) -gt 60000 ]; then
      echo "timeout"
      kill "$pid" 2>/dev/null || true
      return
    fi
  done
  took=$(($(now_ms) - start))
  peak=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")
  # The screenshot that counted, to check by eye when KEEP_SHOTS names a folder.
  [ -n "${KEEP_SHOTS:-}" ] && cp "$work/shot.png" "$KEEP_SHOTS/$1.png"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "$took $peak"
}

best_of() {
  local n=$1 best="" line
  shift
  for _ in $(seq "$n"); do
    line=$(first_page "$@")
    if [ -z "$best" ] || [ "${line%% *}" -lt "${best%% *}" ] 2>/dev/null; then best=$line; fi
  done
  echo "$best"
}

echo "== first page drawn"
"$build/bench/bench_docviewer" --benchmark_filter='BM_FirstPageOf1000|BM_Search1000' \
  --benchmark_repetitions=1 2>/dev/null | grep -E '^BM_' >"$work/ours.txt"
echo "ours (in process, mean of 5):"
grep '^BM_FirstPageOf1000' "$work/ours.txt"
for viewer in evince zathura; do
  if ! command -v "$viewer" >/dev/null; then
    echo "$viewer: not installed"
    continue
  fi
  read -r ms kib <<<"$(best_of 3 "$viewer")"
  if [ "$ms" = timeout ]; then
    echo "$viewer: no page seen within 60 s"
  else
    echo "$viewer (from exec, best of 3): $ms ms, peak memory $((kib / 1024)) MiB"
  fi
done

echo "== full-text search for \"words\""
echo "ours (the viewer's search):"
grep '^BM_Search1000' "$work/ours.txt"
best=""
for _ in 1 2 3 4 5; do
  start=$(now_ms)
  count=$(pdftotext "$pdf" - | grep -c words)
  took=$(($(now_ms) - start))
  if [ -z "$best" ] || [ "$took" -lt "$best" ]; then best=$took; fi
done
echo "pdftotext + grep (best of 5): $best ms, lines $count"
