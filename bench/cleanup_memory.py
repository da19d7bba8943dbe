#!/usr/bin/python3
"""The real program's memory while it cleans 100 items from a 50,000-item
plan. Run through bench/cleanup_memory.sh, which gives it a session bus and a
virtual display of its own.

  cleanup_memory.py QUORVANE OUTDIR [RUNS]

Each run: a temporary home whose database holds one scan of 50,000 plan items
(QV_CLEANUP_ITEMS), of which the first 100 (QV_CLEANUP_COUNT) are real
folders (written by loop_bench --prepare from the same build folder as the
program); the program is started with WebKit's automation (its main window
open on the plan, the popover built), left alone for 10 s and then until its
memory holds still (within 1 % for 5 s, at most a minute), and then its
"idle" memory is read: the resident set (RSS) and PSS of the program and
every process it started (WebKit's web and network processes), summed, from
/proc/<pid>/smaps_rollup. The main window's page is then asked to clean the
100 items (the page's own "clean" command, as its Clean up button sends it),
and the same sums are read every 50 ms until every folder has left the disk
and 5 s more have passed (the caches are freed from the staging folder after
they are moved; the pages read the view after every change). The peak of
each sum over the cleanup is printed beside its idle figure.

WebDriver's own process (WebKitWebDriver) is not counted; the automation
session it holds in the program is.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

RUNS = int(sys.argv[3]) if len(sys.argv) > 3 else 1
ITEMS = int(os.environ.get("QV_CLEANUP_ITEMS", "50000"))
COUNT = int(os.environ.get("QV_CLEANUP_COUNT", "100"))
sys.argv = sys.argv[:3]
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../app/shell/e2e"))
from e2elib import (BIN, OUT, FakeWatcher, descendants, drive, start, start_automated,  # noqa: E402
                    wait_for)

# loop_bench of the program's own build folder, unless named (a program built
# from an earlier commit can use this build's, the database being the same).
PREPARE = os.environ.get("QV_CLEANUP_PREPARE") or os.path.join(
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(BIN)))), "bench", "loop_bench")


def sums_kib(root, only_root=False):
    """(RSS, PSS) of `root` and every process it started, summed."""
    rss = pss = 0
    for pid in [root] if only_root else descendants(root):
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    key, _, rest = line.partition(":")
                    if key == "Rss":
                        rss += int(rest.split()[0])
                    elif key == "Pss":
                        pss += int(rest.split()[0])
        except OSError:
            continue
    return rss, pss


def one_run(n, watcher):
    home = tempfile.mkdtemp(prefix="qv-cleanup-memory-")
    ids = subprocess.run([PREPARE, "--prepare", home, "--items", str(ITEMS), "--clean", str(COUNT)],
                         check=True, capture_output=True, text=True).stdout.split()
    env = dict(os.environ, HOME=home, NO_AT_BRIDGE="1", GTK_USE_PORTAL="0",
               XDG_CONFIG_HOME=os.path.join(home, ".config"))
    env.pop("XDG_DATA_HOME", None)
    app, inspector = start_automated([BIN, "--automation"], f"cleanup-memory-{n}.log", env)
    wd, driver = drive(inspector, env, f"webdriver-{n}.log")
    try:
        if wd.session is None:
            print(f"run {n}: WebDriver could not reach the program")
            return None
        # The Overview's tiles show once the page has the view (tens of
        # megabytes: reading it again through WebDriver takes longer than
        # its time limit on a busy machine).
        loaded = wait_for(lambda: wd.script(
            "return !!document.querySelector('.tile[data-tile=ready]')"), 120, 0.5)
        if not loaded:
            print(f"run {n}: the page did not show the plan")
            return None
        # Left alone until the sums hold still (within 1 % for 5 s; at most a
        # minute): the web process lays out and collects for a while.
        time.sleep(10)
        still_since, last = time.monotonic(), sums_kib(app.pid)
        deadline = time.monotonic() + 60
        while time.monotonic() - still_since < 5 and time.monotonic() < deadline:
            time.sleep(1)
            now = sums_kib(app.pid)
            if abs(now[0] - last[0]) > last[0] / 100:
                still_since, last = time.monotonic(), now
        idle = sums_kib(app.pid)
        idle_own = sums_kib(app.pid, only_root=True)

        peak = list(idle) + list(idle_own)
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                rss, pss = sums_kib(app.pid)
                own_rss, own_pss = sums_kib(app.pid, only_root=True)
                peak[0], peak[1] = max(peak[0], rss), max(peak[1], pss)
                peak[2], peak[3] = max(peak[2], own_rss), max(peak[3], own_pss)
                time.sleep(0.05)

        sampler = threading.Thread(target=sample)
        sampler.start()
        started = time.monotonic()
        reply = wd.call("clean", {"ids": ids, "declinedKinds": []})
        gone = wait_for(lambda: not any(os.path.exists(i) for i in ids), 600, 0.2)
        took = time.monotonic() - started
        time.sleep(5)
        stop.set()
        sampler.join()
        accepted = len(reply["value"]) if reply and reply.get("ok") else 0
        print(f"run {n}: {ITEMS} items, {accepted} accepted, "
              f"{'all' if gone else 'not all'} gone in {took:.1f} s; "
              f"idle RSS {idle[0] / 1024:.1f} MiB, PSS {idle[1] / 1024:.1f} MiB; "
              f"peak RSS {peak[0] / 1024:.1f} MiB ({peak[0] / idle[0]:.2f}x), "
              f"PSS {peak[1] / 1024:.1f} MiB ({peak[1] / idle[1]:.2f}x); the program alone: "
              f"idle RSS {idle_own[0] / 1024:.1f} MiB, peak {peak[2] / 1024:.1f} MiB "
              f"({peak[2] / idle_own[0]:.2f}x)", flush=True)
        return idle, peak
    finally:
        for proc in (app, driver):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
        subprocess.run(["rm", "-rf", home])


def main():
    start(["openbox", "--sm-disable"], "openbox.log")
    watcher = FakeWatcher()
    results = [r for r in (one_run(n, watcher) for n in range(1, RUNS + 1)) if r]
    if results:
        ratio = statistics.median(p[0] / i[0] for i, p in results)
        print(f"cleanup memory: median peak / idle RSS {ratio:.2f} over {len(results)} runs")


if __name__ == "__main__":
    main()
