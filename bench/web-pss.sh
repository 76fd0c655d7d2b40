#!/usr/bin/env bash
# Memory of the desktop program's process tree at idle: the proportional set size
# (PSS, from /proc/PID/smaps_rollup) of Lexora and every process it started (WebKit's
# web and network processes), summed as smem does, for a library of N books.
#
#   bench/web-pss.sh [--books N] [--idle SECONDS] [--runs R] [--dist DIR] [--breakdown] [--calibre] [--floor]
#
# --calibre also starts calibre's GUI on a calibre library of the same N books
# (bench/calibre-library.py) after each Lexora run and takes its tree's PSS after the
# same idle time, so both figures come from the same moment of the machine.
# --floor also runs bench_webkit_floor (a bare web view showing one line of text, the
# engine's own cost) after each Lexora run and takes its tree's PSS the same way.
# --breakdown prints, for the last run, where each process's memory is
# (bench/smaps-breakdown.py: libraries, fonts, heap, GL, shared memory).
#
# Needs a display (run it under xvfb-run) and a free port 8180 for the demo store (run
# it in a private network namespace where other programs use that port). Prints one
# line per process of the last run and the median total of all runs.
set -euo pipefail
cd "$(dirname "$0")/.."
books=1000
idle=15
runs=3
dist="$PWD/build/dist"
breakdown=
calibre=
floor=
while [ $# -gt 0 ]; do
  case "$1" in
    --books) books=$2; shift 2 ;;
    --idle) idle=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --dist) dist=$2; shift 2 ;;
    --breakdown) breakdown=1; shift ;;
    --calibre) calibre=1; shift ;;
    --floor) floor=1; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
[ -x "$dist/Lexora" ] || { echo "no program at $dist/Lexora (build first)" >&2; exit 1; }
[ -n "${DISPLAY:-}" ] || { echo "no display: run under xvfb-run" >&2; exit 1; }

work=$(mktemp -d /tmp/lexora-pss.XXXXXX)
store_pid=
app_pid=
cal_pid=
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
  [ -n "$cal_pid" ] && kill "$cal_pid" 2>/dev/null && wait "$cal_pid" 2>/dev/null
  [ -n "$store_pid" ] && kill "$store_pid" 2>/dev/null && wait "$store_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The library: N small book files on disk (the list drops rows whose file is gone).
make_library() {
  local dir=$1
  python3 - "$dir" "$books" <<'EOF'
import os, sqlite3, sys
dir, n = sys.argv[1], int(sys.argv[2])
os.makedirs(os.path.join(dir, "books", "bench"), exist_ok=True)
db = sqlite3.connect(os.path.join(dir, "Lexora.db"))
rows = []
for i in range(1, n + 1):
    path = os.path.join(dir, "books", "bench", "%06d.lxb" % i)
    with open(path, "wb") as f:
        f.write(b"LXB")
    rows.append((i, path, "测试图书 %d" % i, "作者 %d" % (i % 97), "出版社 %d" % (i % 13), 1024, 0, 100,
                 "20260101120000", "", "lxb", 0, 0, 0, 0, "NULL", 100000 + i, ""))
db.executemany("insert into book values (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", rows)
db.commit()
EOF
}

# PSS in kB of a process and all its descendants, one "pid name kB" line each.
tree_pss() {
  local root=$1
  local -A parent
  local pid
  for stat in /proc/[0-9]*/stat; do
    pid=${stat#/proc/}; pid=${pid%/stat}
    local line
    line=$(cat "$stat" 2>/dev/null) || continue
    line=${line##*) }
    parent[$pid]=$(echo "$line" | cut -d' ' -f2)
  done
  local -a queue=("$root") seen=()
  while [ ${#queue[@]} -gt 0 ]; do
    pid=${queue[0]}; queue=("${queue[@]:1}")
    seen+=("$pid")
    for child in "${!parent[@]}"; do
      [ "${parent[$child]}" = "$pid" ] && queue+=("$child")
    done
  done
  for pid in "${seen[@]}"; do
    local kb
    kb=$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null) || continue
    [ -n "$kb" ] && echo "$pid $(cat /proc/$pid/comm 2>/dev/null) $kb"
  done
}

build_bin=$(cd "$dist/.." && pwd)/bin
if [ -x "$build_bin/demo-store" ]; then
  "$build_bin/demo-store" --port 8180 --data "$dist/store" >/dev/null 2>&1 &
  store_pid=$!
fi

# calibre in a home of its own, on the same books.
calibre_pss() {
  local home="$work/calibre-home"
  rm -rf "$home"
  mkdir -p "$home"/{home,config,data,cache,run}
  chmod 700 "$home/run"
  [ -d "$work/calibre-library" ] || python3 bench/calibre-library.py "$work/calibre-library" "$books" >/dev/null
  # A fresh configuration opens calibre's welcome wizard instead of the library; one
  # that has run it opens the library, as on every later start.
  mkdir -p "$home/calibre-config"
  echo '{"welcome_wizard_was_run": true}' >"$home/calibre-config/dynamic.pickle.json"
  printf '{"library_path": "%s"}\n' "$work/calibre-library" >"$home/calibre-config/global.py.json"
  HOME="$home/home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
    XDG_RUNTIME_DIR="$home/run" CALIBRE_CONFIG_DIRECTORY="$home/calibre-config" \
    calibre --with-library "$work/calibre-library" --no-update-check >/dev/null 2>&1 &
  cal_pid=$!
  sleep "$idle"
  local lines
  lines=$(tree_pss "$cal_pid")
  echo "$lines" | awk '{s += $3} END {print s}'
  # calibre may sit out SIGTERM (a first-run dialog): its whole tree goes after 10 s.
  kill "$cal_pid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$cal_pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 $(echo "$lines" | awk '{print $1}') 2>/dev/null || true
  wait "$cal_pid" 2>/dev/null || true
  cal_pid=
}

floor_bin=$(cd "$dist/.." && pwd)/bench/bench_webkit_floor
[ -z "$floor" ] || [ -x "$floor_bin" ] || { echo "no $floor_bin (build the bench targets)" >&2; exit 1; }

totals=()
cal_totals=()
floor_totals=()
for run in $(seq 1 "$runs"); do
  inst="$work/run$run"
  cp -r "$dist" "$inst"
  make_library "$inst"
  "$inst/Lexora" >"$work/out$run.log" 2>&1 &
  app_pid=$!
  sleep "$idle"
  lines=$(tree_pss "$app_pid")
  total=$(echo "$lines" | awk '{s += $3} END {print s}')
  totals+=("$total")
  if [ "$run" = "$runs" ]; then
    echo "$lines" | awk '{printf "  %-8s %-22s %8.1f MB\n", $1, $2, $3 / 1024}'
    [ -n "$breakdown" ] && python3 bench/smaps-breakdown.py --top 12 $(echo "$lines" | awk '{print $1}')
  fi
  echo "run $run: $(echo "$lines" | wc -l) processes, PSS $(awk -v k="$total" 'BEGIN {printf "%.1f", k / 1024}') MB"
  kill "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  app_pid=
  if [ -n "$floor" ]; then
    fl=$("$floor_bin" --idle "$idle" | awk '/^floor:/ {print $(NF - 1) * 1024}')
    floor_totals+=("$fl")
    echo "run $run: engine floor PSS $(awk -v k="$fl" 'BEGIN {printf "%.1f", k / 1024}') MB"
  fi
  if [ -n "$calibre" ]; then
    cal=$(calibre_pss)
    cal_totals+=("$cal")
    echo "run $run: calibre PSS $(awk -v k="$cal" 'BEGIN {printf "%.1f", k / 1024}') MB"
  fi
  # The web processes may still be writing their caches into the copy for a moment.
  rm -rf "$inst" 2>/dev/null || { sleep 1; rm -rf "$inst"; }
done
median=$(printf '%s\n' "${totals[@]}" | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}')
echo "books $books, idle ${idle}s, runs $runs: median PSS of the process tree $(awk -v k="$median" 'BEGIN {printf "%.1f", k / 1024}') MB"
if [ -n "$calibre" ]; then
  cal_median=$(printf '%s\n' "${cal_totals[@]}" | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}')
  echo "calibre, same books: median PSS $(awk -v k="$cal_median" 'BEGIN {printf "%.1f", k / 1024}') MB, ratio $(awk -v a="$median" -v b="$cal_median" 'BEGIN {printf "%.2f", a / b}')"
fi
if [ -n "$floor" ]; then
  floor_median=$(printf '%s\n' "${floor_totals[@]}" | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}')
  echo -n "engine floor (one bare page): median PSS $(awk -v k="$floor_median" 'BEGIN {printf "%.1f", k / 1024}') MB"
  [ -n "$calibre" ] && echo -n ", ratio to calibre $(awk -v a="$floor_median" -v b="$cal_median" 'BEGIN {printf "%.2f", a / b}')"
  echo
fi
