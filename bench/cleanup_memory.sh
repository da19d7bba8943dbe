#!/usr/bin/env bash
# The real program's memory while it cleans 100 items from a 50,000-item plan
# (bench/cleanup_memory.py), in a session bus and virtual display of its own.
#   bash bench/cleanup_memory.sh [QUORVANE] [RUNS]
# The program's build folder must hold bench/loop_bench (ninja loop_bench).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build/app/shell/quorvane}
out=${QV_BENCH_OUT:-$root/test-output/cleanup-memory}
mkdir -p "$out"
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" \
  /usr/bin/python3 "$root/bench/cleanup_memory.py" "$bin" "$out" "${2:-1}"
