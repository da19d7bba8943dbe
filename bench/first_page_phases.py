#!/usr/bin/python3
"""Splits traced starts (bench/first_page_phases.sh) into phases and prints
the medians of the floor and the program side by side.

  first_page_phases.py OUTDIR

OUTDIR holds NAME-R.trace (strace -f -ttt of execve and openat) and
drawn.txt (lines "NAME traced|plain R SECONDS LOAD"). Each phase ends at the
first (or, for the libraries, last) call that marks it, in seconds from the
program's own execve:
  network    WebKit's network process started (execve)
  web        WebKit's web process started (execve)
  web libs   the web process's last shared library opened before its first font
  fc         the web process opens fontconfig's cache (fonts first asked for)
  font       the web process opens its first font file (first layout)
  page font  the first font file other than the default DejaVu Sans: the
             text of the page in its own faces is being laid out
  last font  the last font file the web process opens (the page's text is
             all laid out; the timing ends the program soon after drawn)
  database   the program opens its database (the program only)
  drawn      the window shows the page (screenshots, from footprint.py's start;
             the traced starts include strace's own cost)
"""
import os
import re
import statistics
import sys

LINE = re.compile(r'^(\d+)\s+(\d+\.\d+)\s+(execve|openat)\((?:AT_FDCWD, )?"([^"]*)"')
FONT = re.compile(r"\.(ttf|otf|ttc|pfb|pfa|woff2?)$", re.I)


def phases(path):
    first, main, web = None, None, set()
    marks = {}
    last_lib = None
    with open(path, errors="replace") as f:
        for line in f:
            m = LINE.match(line)
            if not m:
                continue
            pid, t, call, target = int(m.group(1)), float(m.group(2)), m.group(3), m.group(4)
            if first is None:
                first, main = t, pid
            t -= first
            if call == "execve":
                if target.endswith("WebKitNetworkProcess"):
                    marks.setdefault("network", t)
                elif target.endswith("WebKitWebProcess"):
                    marks.setdefault("web", t)
                    web.add(pid)
                continue
            if pid in web:
                if ".so" in os.path.basename(target) and "font" not in marks:
                    last_lib = t
                if "fontconfig" in target and target.endswith(("cache-7", "cache-8", "cache-9")):
                    marks.setdefault("fc", t)
                if FONT.search(target):
                    marks.setdefault("font", t)
                    # DejaVu Sans is the default face, opened for the first
                    # layout of any page; the text's own faces come after.
                    if not target.endswith("DejaVuSans.ttf"):
                        marks.setdefault("page font", t)
                    marks["last font"] = t
                    if last_lib is not None:
                        marks.setdefault("web libs", last_lib)
            elif pid == main and target.endswith("quorvane.db"):
                marks.setdefault("database", t)
    return marks


def main():
    out = sys.argv[1]
    drawn = {}
    loads = []
    with open(os.path.join(out, "drawn.txt")) as f:
        for line in f:
            name, how, run, seconds, load = line.split()
            loads.append(float(load))
            if seconds != "none":
                drawn.setdefault((name, how), []).append(float(seconds))
    table = {}
    for name in ("floor", "program"):
        runs = sorted(p for p in os.listdir(out) if p.startswith(name + "-") and p.endswith(".trace"))
        for p in runs:
            for key, t in phases(os.path.join(out, p)).items():
                table.setdefault((name, key), []).append(t)
            print(f"{p}: " + ", ".join(f"{k} {v:.3f}" for k, v in sorted(
                phases(os.path.join(out, p)).items(), key=lambda kv: kv[1])))
    for (name, how), values in drawn.items():
        table[(name, f"drawn ({how})")] = values

    def med(name, key):
        values = table.get((name, key))
        return f"{statistics.median(values):.3f} ({len(values)})" if values else "-"

    print(f"load average while running: {min(loads):.1f} - {max(loads):.1f}")
    print(f"{'phase end':<16} {'floor: median (runs)':>22} {'program: median (runs)':>24}")
    for key in ("database", "network", "web", "web libs", "fc", "font", "page font", "last font", "drawn (traced)",
                "drawn (plain)"):
        print(f"{key:<16} {med('floor', key):>22} {med('program', key):>24}")


main()
