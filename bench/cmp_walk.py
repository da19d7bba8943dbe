#!/usr/bin/env python3
"""Interleaves the walk of several walk_bench builds with the raw walker on one
tree, for before-and-after figures on a machine that is not quiet.

    bench/cmp_walk.py TREE RUNS NAME=WALK_BENCH [NAME=WALK_BENCH ...]

Each run times the raw walker (from the first build) and `walk` of every
build, one right after the other in an order that rotates from run to run, and
takes each build's walk / raw within the run. Prints, per build, the median
and range of those ratios and the median peak RSS, with the load average at
the end. Trees come from bench/gen_tree.py (or bench/run_walk.sh, which makes
them when missing).
"""
import os
import re
import statistics
import subprocess
import sys


def timed(binary, mode, tree):
    out = subprocess.run([binary, mode, tree], capture_output=True, text=True, check=True).stdout
    ms = float(re.search(r"ms=([\d.]+)", out).group(1))
    rss = int(re.search(r"rss_kib=(\d+)", out).group(1)) / 1024
    return ms, rss


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    tree, runs = sys.argv[1], int(sys.argv[2])
    builds = [arg.split("=", 1) for arg in sys.argv[3:]]
    ratios = {name: [] for name, _ in builds}
    peaks = {name: [] for name, _ in builds}
    raws = []
    load_before = os.getloadavg()[0]
    for r in range(runs):
        order = [("raw", builds[0][1])] + builds
        k = r % len(order)
        results = {}
        for name, binary in order[k:] + order[:k]:
            results[name] = timed(binary, "raw" if name == "raw" else "walk", tree)
        raw_ms = results["raw"][0]
        raws.append(raw_ms)
        for name, _ in builds:
            ratios[name].append(results[name][0] / raw_ms)
            peaks[name].append(results[name][1])
    print(f"{tree}: {runs} runs, raw median {statistics.median(raws):.0f} ms, "
          f"load average {load_before:.1f} -> {os.getloadavg()[0]:.1f}")
    for name, _ in builds:
        rs = ratios[name]
        print(f"  {name}: walk/raw median {statistics.median(rs):.3f} "
              f"({min(rs):.2f} - {max(rs):.2f}), peak {statistics.median(peaks[name]):.1f} MiB")


if __name__ == "__main__":
    main()
