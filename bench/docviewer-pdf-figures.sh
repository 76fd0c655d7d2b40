#!/usr/bin/env bash
# A 500-page and a 5,000-page PDF opened in our document viewer, in evince and with
# `mutool draw`: the first page, the next page, and memory. Three runs each side.
#
# Method:
# - The PDFs are the ones bench_docviewer_memory draws (--write-pdf): A5 pages, one
#   line of text each.
# - Ours: bench_docviewer_memory, in process: from mapping the file and handing it to
#   the plug-in until the view shows text; then, after a second and a half of rest, a
#   Page Down through the window's key handler until the view has changed and shows
#   text; memory is the PSS the document added (the process's growth plus its render
#   helpers).
# - evince: from starting it on the file until a screenshot of its window shows a
#   page with text (each poll costs some tens of milliseconds, so the figure is high
#   by up to one poll; it includes the program's own start-up); then the same rest,
#   the window focused and a Page Down typed (XTEST), until a screenshot differs and
#   shows text. Memory is the PSS of its process at that point, and its VmHWM.
# - mutool draw: `mutool draw -s mt` drawing pages 1 and 2 at 96 dpi to nowhere: the
#   first page is the whole run for page 1 from exec, the next page is its own timing
#   of page 2, memory its peak RSS.
# Needs: a build with bench_docviewer_memory, xvfb-run, xdotool, imagemagick, evince,
# mupdf-tools. Not part of the test run.
#
# Usage: bench/docviewer-pdf-figures.sh [build-dir]
set -euo pipefail

build=$(realpath "${1:-build}")
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$build"
fi

cmake --build "$build" --target bench_docviewer_memory >/dev/null
work=$(mktemp -d /tmp/docviewer-pdf.XXXXXX)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/cfg XDG_DATA_HOME=$work/data XDG_STATE_HOME=$work/state \
  XDG_CACHE_HOME=$work/cache
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$XDG_CACHE_HOME"

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# Whether the view of window $1 (below its toolbar) shows a page with text; leaves
# the view's digest in $work/digest.
page_shown() {
  import -silent -window "$1" "$work/shot.png" 2>/dev/null || return 1
  convert "$work/shot.png" -crop 100%x100%+0+110 +repage -colorspace gray "$work/band.png" 2>/dev/null || return 1
  convert "$work/band.png" gray:- | md5sum >"$work/digest"
  local dark white
  dark=$(convert "$work/band.png" -threshold 30% -negate -format '%[fx:mean]' info:)
  white=$(convert "$work/band.png" -threshold 95% -format '%[fx:mean]' info:)
  awk -v d="$dark" -v w="$white" 'BEGIN { exit !(d > 0.0001 && d < 0.3 && w > 0.05) }'
}

pss_kib() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup"; }

# evince on $1: "first-ms next-ms pss-KiB hwm-KiB".
evince_run() {
  local pdf=$1 name start pid win="" first next before
  name=$(basename "$pdf")
  start=$(now_ms)
  evince "$pdf" >/dev/null 2>&1 &
  pid=$!
  while :; do
    [ -z "$win" ] && win=$(xdotool search --onlyvisible --pid "$pid" --name "${name%.pdf}" 2>/dev/null | head -1 || true)
    if [ -n "$win" ] && page_shown "$win"; then break; fi
    if [ $(($(now_ms) - start)) -gt 60000 ]; then
      kill "$pid"
      echo "timeout"
      return
    fi
  done
  first=$(($(now_ms) - start))
  sleep 1.5
  page_shown "$win" || true
  before=$(cat "$work/digest")
  xdotool windowfocus --sync "$win" 2>/dev/null || true
  start=$(now_ms)
  xdotool key Page_Down
  next=n/a
  while [ $(($(now_ms) - start)) -lt 5000 ]; do
    if page_shown "$win" && [ "$(cat "$work/digest")" != "$before" ]; then
      next=$(($(now_ms) - start))
      break
    fi
  done
  [ -n "${KEEP_SHOTS:-}" ] && cp "$work/shot.png" "$KEEP_SHOTS/evince-$name.png"
  echo "$first $next $(pss_kib "$pid") $(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# mutool draw on $1: "first-ms next-ms peak-KiB".
mutool_run() {
  local pdf=$1 start first out
  start=$(now_ms)
  mutool draw -F png -o /dev/null -r 96 "$pdf" 1 2>/dev/null
  first=$(($(now_ms) - start))
  out=$( { /usr/bin/time -f "hwm %M" mutool draw -s mt -F png -o /dev/null -r 96 "$pdf" 1,2; } 2>&1)
  echo "$first $(awk '/^page .* 2 / {sub("ms", "", $4); print $4}' <<<"$out") $(awk '/^hwm/ {print $2}' <<<"$out")"
}

for pages in 500 5000; do
  pdf=$work/doc$pages.pdf
  "$build/bench/bench_docviewer_memory" --write-pdf="$pdf" "$pages"
  echo "== $pages pages: $(($(stat -c %s "$pdf") / 1024)) KiB"
  for _ in 1 2 3; do
    echo "ours:   $("$build/bench/bench_docviewer_memory" "$pdf")"
  done
  for _ in 1 2 3; do
    read -r first next pss hwm <<<"$(evince_run "$pdf")"
    echo "evince: first_page_ms=$first next_page_ms=$next pss_mb=$((pss / 1024)) peak_rss_mb=$((hwm / 1024))"
  done
  for _ in 1 2 3; do
    read -r first next hwm <<<"$(mutool_run "$pdf")"
    echo "mutool: first_page_ms=$first next_page_ms=$next peak_rss_mb=$((hwm / 1024))"
  done
done
