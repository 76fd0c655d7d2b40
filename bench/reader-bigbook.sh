#!/usr/bin/env bash
# The reader movie with a 20,000-page book, for this tree's movie and for another
# installation's (by default /work/main, the tree before the change), under one Xvfb:
# time from toRead to bookInfo, to the first page drawn, to the screen settled (no
# change of the movie's page for 1 s), the getBookStream requests made until then and
# the web process's peak memory. See bench/reader_bigbook.cpp for the method. Then the
# same figures of a bare page's web process (bench_webkit_floor), for scale.
#
# The books are kept in $BIGBOOK_CACHE (default /tmp/lexora-bigbook-cache) between runs.
#
# Usage: bench/reader-bigbook.sh [build-dir] [other-res-dir] [pages]
set -euo pipefail

build=$(realpath "${1:-build}")
other=${2:-/work/main/res}
pages=${3:-20000}
here=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$build" "$other" "$pages"
fi
cmake --build "$build" --target bench_reader_bigbook bench_webkit_floor >/dev/null
for res in "$other" "$here/res"; do
  [ -d "$res/movies" ] || { echo "no movies in $res, skipped"; continue; }
  mkdir -p "${BIGBOOK_CACHE:=/tmp/lexora-bigbook-cache}"
  "$build/bench/bench_reader_bigbook" --res "$res" --pages "$pages" --limit 90 --cache "$BIGBOOK_CACHE"
done
# The engine's own peak for one bare page, the least any web process can reach here.
"$build/bench/bench_webkit_floor" --idle 5 | awk '/WebKitWebProces/ {print "engine floor: a bare page'"'"'s web process peaks at " $NF " MB (PSS " $(NF - 1) " MB)"}'
