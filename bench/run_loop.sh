#!/usr/bin/env bash
# Runs loop_bench RUNS times (5 by default) and prints each run's figures with
# the load average before it, then the medians.
#
#   bench/run_loop.sh [--build DIR] [--runs N] [loop_bench options...]
#
# Builds loop_bench in DIR (build by default) first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
runs=5
while [[ $# -gt 0 ]]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) break ;;
  esac
done
ninja -C "$build" loop_bench >/dev/null

stalls=() views=() waits=() ratios=()
for ((i = 1; i <= runs; i++)); do
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  out=$("$build/bench/loop_bench" "$@")
  stall=$(sed -nE 's/^longest stall ([0-9.]+) ms.*/\1/p' <<<"$out")
  view=$(sed -nE 's/.*get_view median ([0-9.]+) ms.*/\1/p' <<<"$out")
  wait=$(sed -nE 's/.*longest heartbeat wait ([0-9.]+) ms.*/\1/p' <<<"$out")
  ratio=$(sed -nE 's/.*views per change ([0-9.]+).*/\1/p' <<<"$out")
  echo "run $i, load $load:"
  sed 's/^/  /' <<<"$out"
  stalls+=("$stall") views+=("$view") waits+=("$wait") ratios+=("$ratio")
done

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
echo "medians of $runs: longest stall $(median "${stalls[@]}") ms," \
  "get_view $(median "${views[@]}") ms," \
  "longest heartbeat wait $(median "${waits[@]}") ms, views per change $(median "${ratios[@]}")"
