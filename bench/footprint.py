#!/usr/bin/python3
"""The whole program's memory idle after a scan, and its start to the first page
drawn. Run through bench/footprint.sh, which gives it a session bus, a virtual
display and a window manager of its own.

  footprint.py QUORVANE OUTDIR [RUNS]

Each run starts the program on a fresh home folder holding a small tree, with a
stand-in tray host. Start-up (QV_FOOTPRINT_START_ONLY=1): from the program's
start until the main window (it opens on the welcome) shows its text, by
screenshots taken back to back (their own cost, about 40 ms, is the
resolution). Memory (otherwise): the home's database says the welcome is done,
the scan is started through the tray menu's "Look again", the main window is
opened on its figures and the popover opened and closed once, the program is
left alone for 10 s (QV_FOOTPRINT_IDLE), then the PSS of the
program and of every process it started (WebKit's web and network processes)
is read from /proc/<pid>/smaps_rollup, and the distinct pages they hold
together are counted from /proc/<pid>/pagemap (root only).
"""
import os
import re
import sqlite3
import statistics
import struct
import subprocess
import sys
import tempfile
import time

RUNS = int(sys.argv[3]) if len(sys.argv) > 3 else 3
IDLE = float(os.environ.get("QV_FOOTPRINT_IDLE", "10"))  # seconds left alone before measuring
MAPS = int(os.environ.get("QV_FOOTPRINT_MAPS", "0"))  # print each process's biggest mappings
# Only the start, for any program that opens a 920-pixel-wide window (such as
# the yardstick bench/floor/first_page_floor.cpp).
START_ONLY = os.environ.get("QV_FOOTPRINT_START_ONLY") == "1"
# How many colours the window must show to count as drawn: more than 400 by
# default, where any page's text passes (the yardstick's 661, the program's
# "Taking a first look" 800, its welcome 1,500 - 1,700); 1000 waits for the
# welcome itself.
COLOURS = int(os.environ.get("QV_FOOTPRINT_COLOURS", "400"))
sys.argv = sys.argv[:3]
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../app/shell/e2e"))
from e2elib import (BIN, FakeWatcher, descendants, name_of, start, window_of_width,  # noqa: E402
                    xdotool)
from fixture_home import WELCOMED, seed_database  # noqa: E402
import gi  # noqa: E402

gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11, GLib  # noqa: E402


def memory_kib(pid):
    """(PSS, private) of one process. PSS splits shared pages among every
    process on the machine that maps them, so it moves with whatever else
    runs (other WebKit programs lower it); the private part does not."""
    found = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in ("Pss", "Private_Clean", "Private_Dirty"):
                    found[key] = int(rest.split()[0])
    except OSError:
        pass
    return found.get("Pss", 0), found.get("Private_Clean", 0) + found.get("Private_Dirty", 0)


def distinct_kib(pids):
    """The memory the processes `pids` hold together: every physical page one
    of them maps, counted once. A library page the program and its web
    process both map counts once (the sum of their RSS would count it twice),
    and whether other programs on the machine map it too changes nothing (PSS
    and the private part both shrink when another WebKit program runs).
    Needs root (page frame numbers); None without."""
    pages = set()
    try:
        for pid in pids:
            regions = []
            with open(f"/proc/{pid}/smaps") as f:
                start = end = None
                for line in f:
                    m = re.match(r"^([0-9a-f]+)-([0-9a-f]+) ", line)
                    if m:
                        start, end = int(m.group(1), 16), int(m.group(2), 16)
                    elif line.startswith("Rss:") and int(line.split()[1]) > 0:
                        regions.append((start, end))
            with open(f"/proc/{pid}/pagemap", "rb") as pm:
                for start, end in regions:
                    pm.seek(start // 4096 * 8)
                    data = pm.read((end - start) // 4096 * 8)
                    for (entry,) in struct.iter_unpack("<Q", data):
                        if entry >> 63 & 1:  # present in memory
                            pfn = entry & ((1 << 55) - 1)
                            if pfn:
                                pages.add(pfn)
        return len(pages) * 4 if pages else None
    except (OSError, struct.error):
        return None


def biggest_mappings(pid, count):
    """The mappings holding the most PSS in one process, by what they map."""
    sizes, current = {}, "?"
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                head = line.split()
                if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                    current = head[5] if len(head) > 5 else "[anonymous]"
                elif head and head[0] == "Pss:":
                    sizes[current] = sizes.get(current, 0) + int(head[1])
    except OSError:
        pass
    return sorted(sizes.items(), key=lambda kv: -kv[1])[:count]


def colours(wid):
    """How many colours the window `wid` shows. Taken in this process through
    GDK (about 40 ms for the 920 x 640 window on an idle machine, where a
    run of ImageMagick's `import` costs 80 - 110 ms): the shorter each
    screenshot, the closer the time to when the page was drawn."""
    try:
        display = Gdk.Display.get_default()
        window = GdkX11.X11Window.foreign_new_for_display(display, int(wid, 0))
        shot = Gdk.pixbuf_get_from_window(window, 0, 0, window.get_width(), window.get_height())
        if shot is not None:
            # Four bytes a pixel, the alpha all equal: one integer a colour.
            return len(set(memoryview(shot.add_alpha(False, 0, 0, 0).get_pixels()).cast("I")))
    except (GLib.Error, TypeError, ValueError):
        pass
    r = subprocess.run(["import", "-window", wid, "-format", "%k", "info:"], capture_output=True,
                       text=True, timeout=20)
    try:
        return int(r.stdout.strip() or 0)
    except ValueError:
        return 0


def make_home():
    home = tempfile.mkdtemp(prefix="qv-footprint-")
    for p in range(20):
        project = os.path.join(home, "code", f"p{p}")
        os.makedirs(os.path.join(project, "node_modules", "dep"), exist_ok=True)
        with open(os.path.join(project, "package.json"), "w") as f:
            f.write("{}")
        for i in range(50):
            with open(os.path.join(project, "node_modules", "dep", f"f{i}.js"), "wb") as f:
                f.write(b"x" * 4096)
    return home


def one_run(watcher, n):
    home = make_home()
    if not START_ONLY:
        # "Look again" scans only once the welcome is behind the user.
        seed_database(home, WELCOMED)
    env = dict(os.environ, HOME=home, NO_AT_BRIDGE="1", GTK_USE_PORTAL="0")
    env.pop("XDG_DATA_HOME", None)
    t0 = time.monotonic()
    app = start([BIN], f"footprint-{n}.log", env)
    drawn = None
    found = None
    # A welcomed program starts in the tray alone: no window to time.
    while START_ONLY and time.monotonic() - t0 < 20 and not found:
        found = window_of_width(app.pid, 920)
        time.sleep(0.005)
    # Once the window is known, only screenshots: each is the resolution.
    while found and time.monotonic() - t0 < 20:
        # The bare window with its buttons and shadow holds about 150
        # colours; the welcome's text and pictures bring hundreds.
        if colours(found[0]) > COLOURS:
            drawn = time.monotonic() - t0
            break
    if START_ONLY:
        app.terminate()
        app.wait(timeout=10)
        return drawn, False, [], None

    name, path = None, None
    end = time.time() + 20
    while time.time() < end and not watcher.items:
        time.sleep(0.05)
    name, path = watcher.items[-1]
    watcher.items.clear()
    layout = watcher.call(name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                          GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")[1]
    entry = {c[1].get("label"): c[0] for c in layout[2]}
    look = entry["Look again"]
    db = os.path.join(home, ".local/share/com.veltrano.quorvane/quorvane.db")
    watcher.call(name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                 GLib.Variant("(isvu)", (look, "clicked", GLib.Variant("i", 0), 0)))
    scanned = False
    end = time.time() + 60
    while time.time() < end and not scanned:
        time.sleep(0.2)
        try:
            con = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=1)
            scanned = con.execute("SELECT count(*) FROM scans").fetchone()[0] > 0
            con.close()
        except sqlite3.Error:
            pass
    # Both windows show their page once: the main window on the scan's
    # figures, left open, and the popover, opened and closed.
    watcher.call(name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                 GLib.Variant("(isvu)", (entry["Open Quorvane"], "clicked", GLib.Variant("i", 0), 0)))
    time.sleep(3)
    watcher.call(name, path, "org.kde.StatusNotifierItem", "Activate", GLib.Variant("(ii)", (900, 24)))
    time.sleep(1.5)
    xdotool("key", "Escape")
    time.sleep(IDLE)
    group = descendants(app.pid)
    procs = [(pid, name_of(pid), *memory_kib(pid)) for pid in group]
    distinct = distinct_kib(group)
    for pid, name, _, _ in procs if MAPS else []:
        print(f"  {name}: " + ", ".join(f"{os.path.basename(m)} {k / 1024:.1f}"
                                        for m, k in biggest_mappings(pid, MAPS)), flush=True)
    app.terminate()
    app.wait(timeout=10)
    return drawn, scanned, procs, distinct


def main():
    start(["openbox", "--sm-disable"], "openbox.log")
    time.sleep(0.5)
    watcher = None if START_ONLY else FakeWatcher()
    loop = GLib.MainLoop()
    import threading
    threading.Thread(target=loop.run, daemon=True).start()
    starts, totals, privates, distincts = [], [], [], []
    for n in range(RUNS):
        drawn, scanned, procs, distinct = one_run(watcher, n)
        if distinct is not None:
            distincts.append(distinct)
        total = sum(p[2] for p in procs)
        private = sum(p[3] for p in procs)
        starts.append(drawn)
        totals.append(total)
        privates.append(private)
        detail = ", ".join(f"{name} {pss / 1024:.1f}/{own / 1024:.1f}" for _, name, pss, own in procs)
        if START_ONLY:
            print(f"run {n + 1}: first page drawn {drawn if drawn is None else round(drawn, 3)} s",
                  flush=True)
            continue
        print(f"run {n + 1}: scan {'done' if scanned else 'NOT done'}; PSS {total / 1024:.1f} MiB, private "
              f"{private / 1024:.1f} MiB, distinct "
              f"{'-' if distinct is None else round(distinct / 1024, 1)} MiB "
              f"(PSS/private: {detail})", flush=True)
    good = [s for s in starts if s is not None]
    if START_ONLY:
        print(f"footprint: first page drawn median "
              f"{statistics.median(good) if good else float('nan'):.3f} s over {RUNS} runs", flush=True)
        return
    print(f"footprint: PSS median {statistics.median(totals) / 1024:.1f} MiB, private median "
          f"{statistics.median(privates) / 1024:.1f} MiB, distinct median "
          f"{statistics.median(distincts) / 1024 if distincts else float('nan'):.1f} MiB "
          f"over {RUNS} runs", flush=True)


main()
