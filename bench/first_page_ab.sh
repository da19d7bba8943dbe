#!/usr/bin/env bash
# Time to the first page drawn for several programs side by side, in turn:
# ROUNDS rounds, each starting every program once (the order rotates from one
# round to the next, so none is always first after a quiet spell), each timed
# by bench/footprint.py (QV_FOOTPRINT_START_ONLY=1: a fresh home, so the
# program opens on the welcome; screenshots until the window shows its text).
# Every run is printed with the clock time and the load average as it began;
# at the end, each program's median and the median of its per-round ratios to
# the first program named (the yardstick).
# NAME@COLOURS=PROGRAM counts that program drawn once its window shows more
# than COLOURS colours (QV_FOOTPRINT_COLOURS; 400 by default): 1000 waits for
# the program's welcome rather than any page of text.
#   bash bench/first_page_ab.sh ROUNDS NAME[@COLOURS]=PROGRAM [...]
# e.g. floor=build/bench/first_page_floor program@1000=build/app/shell/quorvane
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=$1
shift
names=() bins=() colours=()
for arg in "$@"; do
  name=${arg%%=*}
  names+=("${name%%@*}")
  colours+=("$([[ $name == *@* ]] && echo "${name#*@}" || echo 400)")
  bins+=("${arg#*=}")
done
out=${QV_BENCH_OUT:-$root/test-output/first-page-ab}
rm -rf "$out"
mkdir -p "$out"
count=${#names[@]}
for ((r = 0; r < rounds; r++)); do
  for ((k = 0; k < count; k++)); do
    i=$(((k + r) % count))
    load=$(cut -d' ' -f1 /proc/loadavg)
    at=$(date -u +%T)
    drawn=$(QV_FOOTPRINT_START_ONLY=1 QV_FOOTPRINT_COLOURS=${colours[i]} QV_BENCH_OUT="$out/run-${names[i]}-$r" \
      bash "$root/bench/footprint.sh" "${bins[i]}" 1 |
      sed -n 's/^run 1: first page drawn \([0-9.]*\) s/\1/p')
    echo "$((r + 1)) ${names[i]} ${drawn:-none} load $load at $at" | tee -a "$out/runs.txt"
  done
done
/usr/bin/python3 - "$out/runs.txt" "${names[@]}" <<'PY'
import statistics
import sys

runs, names = sys.argv[1], sys.argv[2:]
by = {}  # (round, name) -> seconds
loads = []
for line in open(runs):
    r, name, drawn, _, load, _, at = line.split()
    loads.append(float(load))
    if drawn != "none":
        by[(r, name)] = float(drawn)
rounds = sorted({r for r, _ in by}, key=int)
print(f"load average {min(loads):.1f} - {max(loads):.1f}")
for name in names:
    times = [by[(r, name)] for r in rounds if (r, name) in by]
    line = (f"{name}: median {statistics.median(times):.3f} s "
            f"({min(times):.3f} - {max(times):.3f}, {len(times)} runs)")
    if name != names[0]:
        ratios = [by[(r, name)] / by[(r, names[0])] for r in rounds
                  if (r, name) in by and (r, names[0]) in by]
        line += (f"; / {names[0]}: median ratio {statistics.median(ratios):.2f} "
                 f"({min(ratios):.2f} - {max(ratios):.2f}), ratio of medians "
                 f"{statistics.median(times) / statistics.median([by[(r, names[0])] for r in rounds if (r, names[0]) in by]):.2f}")
    print(line)
PY
