#!/usr/bin/env python3
"""Where a process's memory is: /proc/PID/smaps grouped by what each mapping is.

    bench/smaps-breakdown.py PID [PID ...] [--top N]
    bench/smaps-breakdown.py --diff BEFORE.smaps AFTER.smaps [--top N]

Per process: the totals (Rss, Pss, private anonymous, file-backed, shared memory) and
the N largest groups by Rss. A group is a mapped file (a library or a font, by name),
the heap, the stacks, anonymous mappings, memfd or DRI buffers. Also says whether GL
(Mesa, llvmpipe, EGL) is mapped, which is the sign of accelerated compositing. With
--diff, two saved copies of one process's smaps: the groups that grew most between them.
"""
import os
import re
import sys
from collections import defaultdict

FIELDS = ("Rss", "Pss", "Shared_Clean", "Shared_Dirty", "Private_Clean", "Private_Dirty", "Anonymous", "Swap")
GL = re.compile(r"(libGL|libEGL|libgallium|swrast|llvmpipe|libLLVM|dri/|libgbm|libglapi|libepoxy)", re.I)


def group_of(path):
    if not path:
        return "[anon]"
    if path.startswith("[stack"):
        return "[stack]"
    if path.startswith("/memfd:"):
        return "memfd:" + path[len("/memfd:"):].split(" ")[0]
    if path.startswith("/dev/dri") or "drm" in path:
        return "dri:" + path
    if path.startswith("["):
        return path
    base = os.path.basename(path.split(" (deleted)")[0])
    if re.search(r"\.(tt[fc]|otf|otc|pcf(\.gz)?|woff2?)$", base, re.I):
        return "font:" + base
    return base


def read(pid, path=None):
    groups = defaultdict(lambda: defaultdict(int))
    current = None
    with open(path or "/proc/%s/smaps" % pid) as f:
        for line in f:
            head = line.split(None, 5)
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                current = group_of(head[5].strip() if len(head) > 5 else "")
                continue
            key = head[0].rstrip(":")
            if key in FIELDS and current is not None:
                groups[current][key] += int(head[1])
    return groups


def main():
    args = sys.argv[1:]
    top = 25
    if "--top" in args:
        i = args.index("--top")
        top = int(args[i + 1])
        del args[i:i + 2]
    if args and args[0] == "--diff":
        before, after = read(None, args[1]), read(None, args[2])
        grown = {g: {k: after[g][k] - before.get(g, {}).get(k, 0) for k in FIELDS} for g in after}
        print("== grown: Pss %+.1f MB" % (sum(v["Pss"] for v in grown.values()) / 1024))
        for g, v in sorted(grown.items(), key=lambda kv: -kv[1]["Pss"])[:top]:
            print("   %-44s Rss %+7.1f  Pss %+7.1f  anon %+7.1f MB" % (
                g[:44], v["Rss"] / 1024, v["Pss"] / 1024, v["Anonymous"] / 1024))
        return
    for pid in args:
        try:
            groups = read(pid)
            name = open("/proc/%s/comm" % pid).read().strip()
        except OSError as e:
            print("%s: %s" % (pid, e))
            continue
        total = defaultdict(int)
        kinds = defaultdict(lambda: defaultdict(int))
        for g, v in groups.items():
            kind = ("anon" if g in ("[anon]", "[heap]", "[stack]") else
                    "font" if g.startswith("font:") else
                    "memfd/dri" if g.startswith(("memfd:", "dri:")) else
                    "gl" if GL.search(g) else
                    "special" if g.startswith("[") else "file")
            for k, n in v.items():
                total[k] += n
                kinds[kind][k] += n
        print("== %s %s: Rss %.1f MB, Pss %.1f MB, Anonymous %.1f MB, private dirty %.1f MB" % (
            pid, name, total["Rss"] / 1024, total["Pss"] / 1024, total["Anonymous"] / 1024,
            total["Private_Dirty"] / 1024))
        for kind, v in sorted(kinds.items(), key=lambda kv: -kv[1]["Rss"]):
            print("   %-10s Rss %7.1f  Pss %7.1f  private %7.1f MB" % (
                kind, v["Rss"] / 1024, v["Pss"] / 1024, (v["Private_Clean"] + v["Private_Dirty"]) / 1024))
        gl = [g for g in groups if GL.search(g)]
        print("   GL mapped: %s" % (", ".join(sorted(gl)) if gl else "no"))
        for g, v in sorted(groups.items(), key=lambda kv: -kv[1]["Rss"])[:top]:
            print("   %-44s Rss %7.1f  Pss %7.1f  private %7.1f MB" % (
                g[:44], v["Rss"] / 1024, v["Pss"] / 1024, (v["Private_Clean"] + v["Private_Dirty"]) / 1024))


if __name__ == "__main__":
    main()
