#!/usr/bin/env python3
"""Browsing a 10,000-entry catalog feed in the desktop program, driven under X (run it
inside xvfb-run, 1280x1024, in a network namespace of its own if other programs may hold
the demo store's port):

    bench/catalog-gui.py [--dist build/dist] [--store build/bin/demo-store] [--scrolls 40] [--runs 3]

A private copy of the installation with the main-loop watchdog on (conf/server.cfg
[install] watchdog = 1) is pointed at a demo store on a free port. The script clicks
公共书库, the demo catalog and its 大书目（一万条） entry (10,000 acquisition entries, sent to
the movie in parts of 200), waits until the last part has run in the movie, then turns
the mouse wheel over the cards (five steps at a time, every 0.1 s), and reports from the
run log: the longest main-loop stall from the click on (none over the watchdog's 50 ms
threshold gives 0), the time from the click to the first part and to the last part run
in the movie, and the longest run of one part's call. Figures are medians of the runs.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

# Positions inside the main window (975 x 696), read off a screenshot of the movie.
CATALOG_NAV = (49, 451)      # 公共书库 in the side bar
DEMO_ROW = (305, 303)        # the third catalog of the list: 示例书库
BIG_ROW = (305, 378)         # the demo catalog's fourth entry: 大书目（一万条）
CARDS = (565, 398)


def log_lines(app):
    out = []
    folder = os.path.join(app, "log")
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
            out.extend(f.read().splitlines())
    return out


def stamp(line):
    m = re.search(r" t=(\d+)", line)
    return int(m.group(1)) if m else None


def wait_for(app, pattern, after=0, count=1, limit_s=60):
    regex = re.compile(pattern)
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        found = [l for l in log_lines(app)[after:] if regex.search(l)]
        if len(found) >= count:
            return found
        time.sleep(0.02)
    raise SystemExit("catalog-gui: timed out waiting for %r" % pattern)


def window_origin():
    # The main window is the program's window of the main window's size.
    for _ in range(200):
        ids = subprocess.run(["xdotool", "search", "--name", "Quillora"], capture_output=True, text=True).stdout.split()
        for wid in ids:
            out = subprocess.run(["xdotool", "getwindowgeometry", wid], capture_output=True, text=True).stdout
            m = re.search(r"Position: (\d+),(\d+).*Geometry: 975x696", out, re.S)
            if m:
                return int(m.group(1)), int(m.group(2))
        time.sleep(0.05)
    raise SystemExit("catalog-gui: no main window")


def click(origin, point):
    subprocess.run(["xdotool", "mousemove", str(origin[0] + point[0]), str(origin[1] + point[1]), "click", "1"],
                   check=True)


def run_once(args, tmp):
    app = os.path.join(tmp, "app") + "/"
    shutil.copytree(args.dist, app, symlinks=True)
    store = subprocess.Popen([args.store, "--port", "0", "--data", app + "store"], stdout=subprocess.PIPE, text=True)
    try:
        port = re.search(r"127\.0\.0\.1:(\d+)", store.stdout.readline()).group(1)
        for name in ("conf/server.cfg", "conf/activex.cfg", "conf/catalogs.txt"):
            path = app + name
            with open(path, encoding="utf-8") as f:
                text = f.read().replace("127.0.0.1:8180", "127.0.0.1:" + port)
            if name == "conf/server.cfg":
                text += "\n[install]\nwatchdog = 1\n"
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        env = dict(os.environ)
        for key in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
            env[key] = os.path.join(tmp, key.lower())
            os.makedirs(env[key], mode=0o700, exist_ok=True)
        program = subprocess.Popen([app + "Lexora"], env=env, cwd=app, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        try:
            wait_for(app, r"call bookResult \d+ bytes ran")
            origin = window_origin()
            time.sleep(0.5)
            click(origin, CATALOG_NAV)
            wait_for(app, r"call catalogListResult")
            time.sleep(0.3)
            click(origin, DEMO_ROW)
            wait_for(app, r"call catalogResult")
            time.sleep(0.3)
            start = len(log_lines(app))
            # The run log's stamps are on the same monotonic clock.
            clicked_ms = time.monotonic() * 1000.0
            click(origin, BIG_ROW)
            parts = wait_for(app, r"call catalogResult \d+ bytes ran", after=start, count=50)
            subprocess.run(["xdotool", "mousemove", str(origin[0] + CARDS[0]), str(origin[1] + CARDS[1])], check=True)
            for _ in range(args.scrolls):
                subprocess.run(["xdotool", "click", "--repeat", "5", "--delay", "10", "5"], check=True)
                time.sleep(0.1)
            time.sleep(1.0)
            lines = log_lines(app)[start:]
            stalls = [int(m.group(1)) for m in (re.search(r"main loop stalled (\d+) ms", l) for l in lines) if m]
            runs = [int(re.search(r"ran in (\d+) ms", l).group(1)) for l in parts]
            return {
                "stall_max": max(stalls) if stalls else 0,
                "first_part_ms": round(stamp(parts[0]) - clicked_ms),
                "all_parts_ms": round(stamp(parts[-1]) - clicked_ms),
                "part_max_ms": max(runs),
            }
        finally:
            program.terminate()
            program.wait(timeout=20)
    finally:
        store.terminate()
        store.wait(timeout=10)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--dist", default=os.path.join(here, "..", "build", "dist"))
    parser.add_argument("--store", default=os.path.join(here, "..", "build", "bin", "demo-store"))
    parser.add_argument("--scrolls", type=int, default=40)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("catalog-gui: needs a display (run it inside xvfb-run)")
    results = []
    for _ in range(args.runs):
        with tempfile.TemporaryDirectory() as tmp:
            results.append(run_once(args, tmp))
    for key in ("stall_max", "first_part_ms", "all_parts_ms", "part_max_ms"):
        values = [r[key] for r in results]
        print("%-18s median %s  (runs: %s)" % (key, statistics.median(values), ", ".join(str(v) for v in values)))


if __name__ == "__main__":
    main()
