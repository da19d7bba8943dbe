#!/usr/bin/env bash
# The main window's page's own timings in the real program, through WebDriver
# (bench/first_page_timing.py), in a session bus and virtual display of its own.
#   bash bench/first_page_timing.sh [QUORVANE] [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build/app/shell/quorvane}
out=${QV_BENCH_OUT:-$root/test-output/first-page-timing}
mkdir -p "$out"
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" \
  /usr/bin/python3 "$root/bench/first_page_timing.py" "$bin" "$out" "${2:-5}"
