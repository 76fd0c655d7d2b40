#!/usr/bin/env python3
"""The desktop program at scale, driven under X (run it inside xvfb-run, 1280x1024):

    bench/scale-gui.py [--sizes 1000,10000,100000,1000000] [--runs 3] [--tmp /dev/shm] [--refreshes 50] [--calibre] [--dist build/dist]

For each library size it builds a private installation from build/dist with that many
books (files present, a tenth in ten categories, one in fifty in the recycle bin),
turns the main-loop watchdog on (conf/server.cfg [install] watchdog = 1) and reports:

- start-up: from the program's start to the main window mapped, to the first cards of a
  long list drawn from its first part (the page's note in the call's line; none for a
  list short enough to come whole at once), and to the first full book list in the main
  movie (the call has run: the list is in the page, drawn with the next frame; a list
  of more than 20,000 books comes as its count and first books, the rest asked for as
  the shelf scrolls, and that first call counts), as the program's run log notes them
  on the monotonic clock;
- the longest main-loop stall (watchdog lines of the run log) while a click on 全部图书,
  a move of a book to a category and a delete (to the recycle bin) are answered, each
  from the click until its list has run in the movie;
- a search of the list (the library page's local search, typed and submitted), from the
  Enter key until its list has run in the movie, for a key one book matches ("123456")
  and one every book matches ("Things");
- PSS of the process tree (the program and its web processes) at idle and after ten
  refreshes (clicks on 全部图书), RSS of the program after 5 and after 50 refreshes.

With --calibre, calibre's GUI is started on a calibre library of the same books
(bench/calibre-library.py) and timed the same way from the outside: to its main
window mapped (not the splash screen before it) and to the process tree going quiet
(no CPU time for 0.5 s, the quiet time not counted), to its main window first painted
(ImageMagick's import polled; calibre has read the library before it makes that
window, and the screenshots show the list in its first paint), then its PSS at idle. Its
configuration is one that has run the welcome wizard, so it opens the library as on
every later start (calibre then adds its quick-start guide: one book more). With
--shots DIR a screenshot of the screen at each quiet moment is kept, to check that the
list was on screen by then. Lexora's start-up is timed by that outside
method too, so the ratio compares like with like. Figures are medians of the runs.
"""
import argparse
import glob
import json
import os
import re
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
WIDTH, HEIGHT = 975, 696


def now_ms():
    return time.monotonic() * 1000.0


def book_values(i):
    return ("第%d本书 The Book of Things" % i, "作者 Author %d" % (i % 997), "出版社%d Press" % (i % 10))


def make_lexora(dist, folder, n):
    """A private installation with n books; the library file as made is kept beside it
    (Lexora.db.made), so later runs start from the same library without making a
    million files again."""
    app = os.path.join(folder, "app")
    shutil.copytree(dist, app, symlinks=True)
    shutil.rmtree(os.path.join(app, "log"), ignore_errors=True)
    os.makedirs(os.path.join(app, "log"))
    with open(os.path.join(app, "conf", "server.cfg"), "a", encoding="utf-8") as cfg:
        cfg.write("\n[install]\nwatchdog = 1\n")
    many = os.path.join(app, "books", "many")
    os.makedirs(many, exist_ok=True)
    db = sqlite3.connect(os.path.join(app, "Lexora.db"))
    db.execute("begin")
    db.execute("delete from book")
    db.execute("delete from bookcategory")
    for c in range(10):
        db.execute("insert into bookcategory values (?, ?)", (6 + c, "分类%d" % c))
    rows = []
    for i in range(n):
        book = 1000 + i
        path = os.path.join(many, "%d.pdf" % book)
        # Empty: the library only asks whether a book's file is there, and a million
        # files of one block each would take gigabytes (with --tmp /dev/shm, memory).
        open(path, "wb").close()
        title, author, publisher = book_values(i)
        rows.append((book, path, title, author, publisher, 100 + i % 5000, i % 300, 300,
                     6 + i % 10 if i % 10 == 0 else 0, 1 if i % 50 == 1 else 0))
    db.executemany("insert into book values (?, ?, ?, ?, ?, ?, ?, ?, '20240102030405', '', 'pdf', ?, ?, 0, 0, "
                   "'NULL', 0, '')", rows)
    db.commit()
    db.close()
    shutil.copyfile(os.path.join(app, "Lexora.db"), os.path.join(app, "Lexora.db.made"))
    return app


def reset_lexora(app):
    """The installation back as make_lexora left it: its library and an empty run log."""
    shutil.copyfile(os.path.join(app, "Lexora.db.made"), os.path.join(app, "Lexora.db"))
    for extra in ("-wal", "-shm", "-journal"):
        if os.path.exists(os.path.join(app, "Lexora.db" + extra)):
            os.remove(os.path.join(app, "Lexora.db" + extra))
    shutil.rmtree(os.path.join(app, "log"), ignore_errors=True)
    os.makedirs(os.path.join(app, "log"))


def user_env(folder):
    env = dict(os.environ)
    for name in ("home", "config", "data", "state", "cache", "run"):
        os.makedirs(os.path.join(folder, name), exist_ok=True)
    os.chmod(os.path.join(folder, "run"), 0o700)
    env.update(HOME=os.path.join(folder, "home"), XDG_CONFIG_HOME=os.path.join(folder, "config"),
               XDG_DATA_HOME=os.path.join(folder, "data"), XDG_STATE_HOME=os.path.join(folder, "state"),
               XDG_CACHE_HOME=os.path.join(folder, "cache"), XDG_RUNTIME_DIR=os.path.join(folder, "run"))
    return env


# ---- processes ----

def children(pid):
    out = []
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(stat) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                out.append(int(stat.split("/")[2]))
        except (OSError, IndexError, ValueError):
            pass
    return out


def tree(pid):
    todo, seen = [pid], []
    while todo:
        p = todo.pop()
        seen.append(p)
        todo.extend(children(p))
    return seen


def pss_kib(pid):
    total = 0
    for p in tree(pid):
        try:
            with open("/proc/%d/smaps_rollup" % p) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def cpu_ticks(pid):
    total = 0
    for p in tree(pid):
        try:
            with open("/proc/%d/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return total


def wait_quiet(pid, quiet_ms=500, limit_s=120):
    """The moment the process tree last used CPU before a quiet spell of quiet_ms."""
    last = cpu_ticks(pid)
    last_busy = now_ms()
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        time.sleep(0.02)
        ticks = cpu_ticks(pid)
        if ticks != last:
            last, last_busy = ticks, now_ms()
        elif now_ms() - last_busy >= quiet_ms:
            return last_busy
    return None


def first_painted(xid, limit_s=60):
    """When a window first shows more than a blank: the start of the first capture of
    it with some variety of pixels (calibre maps its main window some time before it
    paints it, and it has read the library by then), or None without ImageMagick."""
    if not shutil.which("import"):
        return None
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        at = now_ms()
        r = subprocess.run(["import", "-window", xid, "-depth", "8", "rgb:-"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL)
        if r.returncode == 0 and len(set(r.stdout[::997])) > 16:
            return at
        time.sleep(0.02)
    return None


def stop(proc):
    if proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


def window_mapped(name, limit_s=60):
    """Polls for a mapped window whose name matches; the time it was seen."""
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
        if r.stdout.strip():
            return now_ms(), r.stdout.split()[0]
        time.sleep(0.01)
    return None, None


# ---- the run log ----

class Log:
    def __init__(self, app):
        self.folder = os.path.join(app, "log")
        self.seen = 0

    def lines(self):
        out = []
        for path in sorted(glob.glob(os.path.join(self.folder, "*.log"))):
            with open(path, encoding="utf-8", errors="replace") as f:
                out.extend(f.read().splitlines())
        return out

    def wait_for(self, pattern, limit_s=60, after=None):
        """The first line from `after` on (default: where the last wait ended) matching."""
        start = self.seen if after is None else after
        deadline = time.monotonic() + limit_s
        regex = re.compile(pattern)
        while time.monotonic() < deadline:
            lines = self.lines()
            for k in range(start, len(lines)):
                if regex.search(lines[k]):
                    self.seen = k + 1
                    return lines[k], lines[start:k + 1]
            time.sleep(0.01)
        return None, self.lines()[start:]


def stamp(line):
    m = re.search(r" t=(\d+)", line or "")
    return int(m.group(1)) if m else None


def first_cards(line):
    """When a long list's first screenful was drawn from its first part: the call's start
    (its stamp less its run time) plus the page's own note, or None."""
    m = re.search(r"ran in (\d+) ms \(first part shown after (\d+) ms\)", line or "")
    return stamp(line) - int(m.group(1)) + int(m.group(2)) if m else None


def longest_stall(lines):
    stalls = [int(m.group(1)) for m in (re.search(r"main loop stalled (\d+) ms", l) for l in lines) if m]
    return max(stalls) if stalls else 0


# ---- driving Lexora ----

def click(x, y):
    subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], check=True)


class Lexora:
    # Positions inside the main window (975 x 696), read off a screenshot of the movie.
    ALL_BOOKS = (220, 125)       # 全部图书 in the category column
    FIRST_MOVE = (777, 188)      # the first card's 移动 button
    MENU_FIRST = (809, 263)      # an entry of the move menu (a category)
    FIRST_DELETE = (910, 188)    # the first card's 删除 button
    LOCAL_KEY = (517, 80)   # the library page's local search field

    def __init__(self, app, env):
        self.app, self.env = app, env
        self.log = Log(app)

    def start(self, shot=None):
        t0 = now_ms()
        self.proc = subprocess.Popen([os.path.join(self.app, "Lexora"), "debug"], cwd=self.app, env=self.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        mapped_outside, self.xid = window_mapped("^Quillora")
        mapped, _ = self.log.wait_for(r"window main mapped")
        listed, _ = self.log.wait_for(r"call bookResult \d+ bytes ran")
        quiet = wait_quiet(self.proc.pid)
        if shot:
            subprocess.run(["import", "-window", "root", shot])
        geo = subprocess.run(["xdotool", "getwindowgeometry", self.xid], stdout=subprocess.PIPE, text=True).stdout
        m = re.search(r"Position: (\d+),(\d+)", geo)
        self.origin = (int(m.group(1)), int(m.group(2))) if m else (0, 0)
        return {
            "mapped": stamp(mapped) - t0 if mapped else None,
            "list": stamp(listed) - t0 if listed else None,
            "list_bytes": int(re.search(r"bookResult (\d+) bytes", listed).group(1)) if listed else 0,
            "list_ran_ms": int(re.search(r"ran in (\d+) ms", listed).group(1)) if listed else None,
            "first_cards": first_cards(listed) - t0 if listed and first_cards(listed) else None,
            "mapped_outside": mapped_outside - t0 if mapped_outside else None,
            "quiet": quiet - t0 if quiet else None,
        }

    def at(self, pos):
        click(self.origin[0] + pos[0], self.origin[1] + pos[1])

    def action(self, steps, answer=r"call bookResult \d+ bytes ran"):
        """Clicks, then waits for the answer's call to have run; (longest stall, ms to the answer)."""
        start = len(self.log.lines())
        t0 = now_ms()
        for pos in steps:
            self.at(pos)
            time.sleep(0.15)
        line, lines = self.log.wait_for(answer, after=start, limit_s=30)
        if not line:
            # A click that missed (the layout moved) would make every later figure meaningless.
            raise RuntimeError("no answer to the clicks at %s; are the positions in Lexora still right?" % (steps,))
        return longest_stall(lines), stamp(line) - t0

    def search(self, key):
        """Types key into the local search and submits it; (longest stall, ms from the
        Enter key to the result list having run in the movie)."""
        self.at(self.LOCAL_KEY)
        subprocess.run(["xdotool", "key", "ctrl+a", "BackSpace"], check=True)
        subprocess.run(["xdotool", "type", "--delay", "20", key], check=True)
        start = len(self.log.lines())
        t0 = now_ms()
        subprocess.run(["xdotool", "key", "Return"], check=True)
        line, lines = self.log.wait_for(r"call searchResult \d+ bytes ran", after=start, limit_s=30)
        if not line:
            raise RuntimeError("no search result for %r; is the search field still at %s?" % (key, self.LOCAL_KEY))
        return longest_stall(lines), stamp(line) - t0

    def refresh(self):
        return self.action([self.ALL_BOOKS])

    def stop(self):
        stop(self.proc)


def bench_lexora(dist, n, tmp, shots=None, made=None, refreshes=50):
    if made:
        folder, app = made
        reset_lexora(app)
    else:
        folder = tempfile.mkdtemp(dir=tmp)
        app = make_lexora(dist, folder, n)
    lx = Lexora(app, user_env(folder))
    r = lx.start(os.path.join(shots, "lexora-%d-quiet.png" % n) if shots else None)
    try:
        time.sleep(1.0)
        r["pss_idle"] = pss_kib(lx.proc.pid)
        r["stall_all"], r["all_ms"] = lx.refresh()
        r["stall_move"], r["move_ms"] = lx.action([Lexora.FIRST_MOVE, Lexora.MENU_FIRST])
        r["stall_delete"], r["delete_ms"] = lx.action([Lexora.FIRST_DELETE])
        r["stall_search1"], r["search1_ms"] = lx.search("123456")
        r["stall_search_all"], r["search_all_ms"] = lx.search("Things")
        if shots:
            subprocess.run(["import", "-window", "root", os.path.join(shots, "lexora-%d-search.png" % n)])
        for _ in range(3):  # ten refreshes in all with the three above
            lx.refresh()
        for _ in range(7):
            lx.refresh()
        wait_quiet(lx.proc.pid)
        r["pss_10"] = pss_kib(lx.proc.pid)
        r["rss_10"] = rss_kib(lx.proc.pid)
        # RSS after 5 and after 50 refreshes, counted from here.
        for _ in range(5):
            lx.refresh()
        r["rss_5"] = rss_kib(lx.proc.pid)
        for _ in range(refreshes - 5):
            lx.refresh()
        r["rss_50"] = rss_kib(lx.proc.pid)
        r["stall_max"] = longest_stall(lx.log.lines())
        r["rss_peak"] = peak_rss_kib(lx.proc.pid)
    finally:
        lx.stop()
    return r, (folder, app)


def bench_calibre(n, tmp, shots=None):
    folder = tempfile.mkdtemp(dir=tmp)
    lib = os.path.join(folder, "library")
    subprocess.run([sys.executable, os.path.join(HERE, "calibre-library.py"), lib, str(n)], check=True)
    env = user_env(folder)
    config = os.path.join(folder, "calibre-config")
    env["CALIBRE_CONFIG_DIRECTORY"] = config
    # A fresh configuration opens calibre's welcome wizard instead of the library (and
    # the wizard's window went quiet in no time); a configuration that has run it opens
    # the library straight away, as every start after the first does.
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "dynamic.pickle.json"), "w") as f:
        json.dump({"welcome_wizard_was_run": True}, f)
    with open(os.path.join(config, "global.py.json"), "w") as f:
        json.dump({"library_path": lib}, f)
    t0 = now_ms()
    proc = subprocess.Popen(["calibre", "--with-library", lib, "--no-update-check"], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    r = {}
    try:
        # The splash screen is called "calibre" too; the main window's name holds the library's.
        mapped, xid = window_mapped(r"^calibre .*\|\| .* \|\|")
        painted = first_painted(xid) if xid else None
        if shots:
            subprocess.run(["import", "-window", "root", os.path.join(shots, "calibre-%d-painted.png" % n)])
        quiet = wait_quiet(proc.pid)
        if shots:
            # To check by eye that the library was on screen when the tree went quiet.
            subprocess.run(["import", "-window", "root", os.path.join(shots, "calibre-%d-quiet.png" % n)])
        r["mapped_outside"] = mapped - t0 if mapped else None
        r["painted"] = painted - t0 if painted else None
        r["quiet"] = quiet - t0 if quiet else None
        time.sleep(1.0)
        r["pss_idle"] = pss_kib(proc.pid)
    finally:
        stop(proc)
        shutil.rmtree(folder, ignore_errors=True)
    return r


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="1000,10000,100000")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--calibre", action="store_true")
    parser.add_argument("--dist", default=os.path.join(HERE, "..", "build", "dist"))
    parser.add_argument("--tmp", default=None, help="where the libraries are made (a million books: /dev/shm)")
    parser.add_argument("--refreshes", type=int, default=50,
                        help="the refreshes before the last RSS figure (a refresh of a million books takes seconds)")
    parser.add_argument("--shots", default=None, help="a folder for a screenshot of each program when timed quiet")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("scale-gui.py: no DISPLAY; run it inside xvfb-run -a -s '-screen 0 1280x1024x24'")
    tmp = tempfile.mkdtemp(prefix="lexora-scale-", dir=args.tmp)
    try:
        for n in [int(s) for s in args.sizes.split(",")]:
            runs, made = [], None
            for _ in range(args.runs):
                r, made = bench_lexora(os.path.abspath(args.dist), n, tmp, args.shots, made, args.refreshes)
                runs.append(r)
                print("  run: " + json.dumps({k: round(v) if isinstance(v, float) else v for k, v in r.items()}))
                sys.stdout.flush()
            shutil.rmtree(made[0], ignore_errors=True)
            m = {k: median([r.get(k) for r in runs]) for k in runs[0]}
            print("Lexora %6d books: mapped %s ms, first cards %s ms, first full list %s ms (%s bytes, ran %s ms in "
                  "the movie); outside: mapped %s ms, quiet %s ms" %
                  (n, m["mapped"], m["first_cards"], m["list"], m["list_bytes"], m["list_ran_ms"],
                   m["mapped_outside"], m["quiet"]))
            print("  longest stall: 全部图书 %s ms (answered in %s ms), move %s ms (%s ms), delete %s ms (%s ms); "
                  "whole run %s ms" % (m["stall_all"], m["all_ms"], m["stall_move"], m["move_ms"],
                                       m["stall_delete"], m["delete_ms"], m["stall_max"]))
            print("  search: one book %s ms (stall %s ms), every book %s ms (stall %s ms)" %
                  (m["search1_ms"], m["stall_search1"], m["search_all_ms"], m["stall_search_all"]))
            print("  PSS idle %.1f MiB, after 10 refreshes %.1f MiB; host RSS after 5 refreshes %.1f MiB, after %d "
                  "%.1f MiB, peak %.1f MiB" % (m["pss_idle"] / 1024, m["pss_10"] / 1024, m["rss_5"] / 1024,
                                              args.refreshes, m["rss_50"] / 1024, m["rss_peak"] / 1024))
            if args.calibre and shutil.which("calibre"):
                cal = [bench_calibre(n, tmp, args.shots) for _ in range(args.runs)]
                c = {k: median([r.get(k) for r in cal]) for k in cal[0]}
                print("calibre %6d books: mapped %s ms, list painted %s ms, quiet %s ms, PSS idle %.1f MiB" %
                      (n, c["mapped_outside"], c["painted"], c["quiet"], c["pss_idle"] / 1024))
                ratio = lambda a, b: "%.2f" % (a / b) if a and b else "-"
                print("  ratios to calibre: first full list (by the log) to calibre's list painted %s, to calibre "
                      "quiet %s; start-up to quiet %s; PSS idle %s" %
                      (ratio(m["list"], c["painted"]), ratio(m["list"], c["quiet"]), ratio(m["quiet"], c["quiet"]),
                       ratio(m["pss_idle"], c["pss_idle"])))
            sys.stdout.flush()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
