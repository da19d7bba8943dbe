#!/usr/bin/env bash
# Two programs' footprints side by side: bench/footprint.sh runs each once in
# turn, ROUNDS times (5 by default), so both meet the same load; each run's
# line is printed with the load average it started under, then the medians.
#   bash bench/footprint_ab.sh BEFORE AFTER [ROUNDS]
# The QV_FOOTPRINT_* variables of footprint.sh apply to every run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
before=$1
after=$2
rounds=${3:-5}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
for ((i = 1; i <= rounds; i++)); do
  for side in before after; do
    bin=$before
    [[ $side == after ]] && bin=$after
    load=$(cut -d' ' -f1 /proc/loadavg)
    line=$(bash "$root/bench/footprint.sh" "$bin" 1 2>/dev/null | grep '^run 1:' || echo "run 1: failed")
    echo "$side (load $load): ${line#run 1: }" | tee -a "$log"
  done
done
python3 - "$log" <<'EOF'
import re, statistics, sys
runs = {"before": {}, "after": {}}
for line in open(sys.argv[1]):
    side = line.split()[0]
    for key, pattern in (("distinct", r"distinct ([\d.]+) MiB"), ("PSS", r"PSS ([\d.]+) MiB"),
                         ("private", r"private ([\d.]+) MiB"), ("first page", r"drawn ([\d.]+) s")):
        m = re.search(pattern, line)
        if m:
            runs[side].setdefault(key, []).append(float(m.group(1)))
for side, figures in runs.items():
    print(f"{side}: " + ", ".join(
        f"{key} median {statistics.median(v):g} (range {min(v):g} - {max(v):g}, {len(v)} runs)"
        for key, v in figures.items()))
EOF
