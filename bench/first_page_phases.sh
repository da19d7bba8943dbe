#!/usr/bin/env bash
# Where the time to the first page goes, the program next to the yardstick:
# ROUNDS rounds (5 by default), each starting the floor and the program once
# under strace (execve and openat of every process, the web and network
# processes included; QV_PHASES_CALLS=execve for the process starts alone,
# at less cost) and once without, one after the other, each timed to
# its first page drawn by bench/footprint.py (QV_FOOTPRINT_START_ONLY=1).
# bench/first_page_phases.py then splits each traced start into phases and
# prints medians side by side.
#   bash bench/first_page_phases.sh [FLOOR] [QUORVANE] [ROUNDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
floor=${1:-$root/build/bench/first_page_floor}
program=${2:-$root/build/app/shell/quorvane}
rounds=${3:-5}
out=${QV_BENCH_OUT:-$root/test-output/first-page-phases}
rm -rf "$out"
mkdir -p "$out"
# strace -D: the traced program keeps the wrapper's process id, so the
# timing finds its window by that id; seccomp-bpf: only the traced calls stop.
for name in floor program; do
  bin=$floor
  [[ $name == program ]] && bin=$program
  cat > "$out/$name-traced" <<WRAP
#!/bin/sh
exec strace -D -f --seccomp-bpf -ttt -e trace=${QV_PHASES_CALLS:-execve,openat} -o "\$QV_PHASES_TRACE" "$bin" "\$@"
WRAP
  chmod +x "$out/$name-traced"
done
for ((r = 1; r <= rounds; r++)); do
  for name in floor program; do
    bin=$floor
    [[ $name == program ]] && bin=$program
    for how in traced plain; do
      run=$bin
      [[ $how == traced ]] && run=$out/$name-traced
      load=$(cut -d' ' -f1 /proc/loadavg)
      drawn=$(QV_PHASES_TRACE="$out/$name-$r.trace" QV_FOOTPRINT_START_ONLY=1 \
        QV_BENCH_OUT="$out/run-$name-$how-$r" bash "$root/bench/footprint.sh" "$run" 1 |
        sed -n 's/^run 1: first page drawn \([0-9.]*\) s/\1/p')
      echo "$name $how $r ${drawn:-none} $load" | tee -a "$out/drawn.txt"
    done
  done
done
/usr/bin/python3 "$root/bench/first_page_phases.py" "$out"
