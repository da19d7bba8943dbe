#!/usr/bin/env bash
# The program's memory idle after a scan and its start to the first page
# drawn (bench/footprint.py), in a session bus and virtual display of its own.
#   bash bench/footprint.sh [QUORVANE] [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build/app/shell/quorvane}
out=${QV_BENCH_OUT:-$root/test-output/footprint}
mkdir -p "$out"
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" \
  /usr/bin/python3 "$root/bench/footprint.py" "$bin" "$out" "${2:-3}"
