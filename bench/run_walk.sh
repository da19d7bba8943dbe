#!/usr/bin/env bash
# Times walk::walk_with against the raw getdents64 + statx walker (the physical
# limit), the whole scan::run over the tree as the home folder, gdu
# (non-interactive) and du -s, on the same warm synthetic trees.
#
#   bench/run_walk.sh [--build DIR] [--trees DIR] [--runs N] [--threads N]
#                     [--tools missing|false] [--pair]
#                     [bushy|wide|deep|shallow200k|shallow1m]...
#
# Without a tree named, the first three (the shallow ones record a node for
# nearly every folder; name them to time the cost of recording nodes).
#
# --pair times walk and raw only, one right after the other in each run, and
# also prints the median and range of the per-run ratios: on a machine busy
# with other work, a ratio taken within one run moves less than one taken
# from two medians.
#
# Builds walk_bench in the build folder (default: build-walk), creates any tree
# that is missing with bench/gen_tree.py (default folder: /tmp/qv-walk-bench),
# reads each tree twice to warm the caches, then runs every tool --runs times
# (default 5) in turn and prints the median wall time of each, its ratio to the
# raw walker, its peak RSS, and the files and nodes (walk) or folders (raw)
# found. Wall times are of the whole process for every tool; for walk and raw
# the time inside the process (without start-up) is printed as well, and the
# target ratios walk/raw and scan/walk are taken from those. The scan runs with
# no outside tool able to answer (--tools: program paths that do not exist, the
# default, or /bin/false); see walk_bench.cpp.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build="$root/build-walk"
trees=/tmp/qv-walk-bench
runs=5
threads=$(nproc)
tools=missing
pair=0
kinds=()
while (($#)); do
  case "$1" in
    --build) build=$(realpath -m "$2"); shift 2 ;;
    --trees) trees=$(realpath -m "$2"); shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --threads) threads="$2"; shift 2 ;;
    --tools) tools="$2"; shift 2 ;;
    --pair) pair=1; shift ;;
    bushy|wide|deep|shallow200k|shallow1m) kinds+=("$1"); shift ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
((${#kinds[@]})) || kinds=(bushy wide deep)

for tool in gdu du /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "run_walk: $tool is not installed" >&2; exit 1; }
done

if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DQV_BUILD_SHELL=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$build" walk_bench >/dev/null
bench="$build/bench/walk_bench"

mkdir -p "$trees"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Runs one command; appends "<wall ms> <peak rss KiB>" to $tmp/<name>.times and
# keeps its standard output in $tmp/<name>.out.
run_one() {
  local name=$1
  shift
  local t0 t1
  t0=$(date +%s%N)
  /usr/bin/time -f '%M' -o "$tmp/rss" "$@" >"$tmp/$name.out"
  t1=$(date +%s%N)
  echo "$(((t1 - t0) / 1000)) $(cat "$tmp/rss")" >>"$tmp/$name.times"
}

median() {  # numbers on stdin
  sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

echo "cores: $(nproc) (walk, raw and scan limited to $threads threads); runs per tool: $runs"
for kind in "${kinds[@]}"; do
  tree="$trees/$kind"
  if [[ ! -d "$tree" ]]; then
    echo "building the $kind tree in $tree ..."
    python3 "$here/gen_tree.py" "$kind" "$tree"
  fi
  du -s "$tree" >/dev/null
  du -s "$tree" >/dev/null
  rm -f "$tmp"/*.times "$tmp"/*.inner

  for ((r = 0; r < runs; r++)); do
    run_one walk "$bench" walk "$tree" --threads "$threads"
    sed -E 's/.* ms=([0-9.]+) .*/\1/' "$tmp/walk.out" >>"$tmp/walk.inner"
    run_one raw "$bench" raw "$tree" --threads "$threads"
    sed -E 's/.* ms=([0-9.]+) .*/\1/' "$tmp/raw.out" >>"$tmp/raw.inner"
    ((pair)) && continue
    run_one scan "$bench" scan "$tree" --threads "$threads" --tools "$tools"
    sed -E 's/.* ms=([0-9.]+) .*/\1/' "$tmp/scan.out" >>"$tmp/scan.inner"
    run_one gdu gdu -n -p -c "$tree"
    run_one du du -s "$tree"
  done

  if ((pair)); then
    echo
    echo "== $kind: walk and raw, $runs runs (inner ms, walk/raw per run)"
    paste -d' ' "$tmp/walk.inner" "$tmp/raw.inner" |
      awk '{ printf "%10.1f %10.1f %8.3f\n", $1, $2, $1 / $2 }' | tee "$tmp/pairs"
    awk '{ print $1 }' "$tmp/pairs" | median | awk '{ printf "walk median %.1f ms", $1 }'
    awk '{ print $2 }' "$tmp/pairs" | median | awk '{ printf ", raw median %.1f ms", $1 }'
    awk '{ print $3 }' "$tmp/pairs" | median | awk '{ printf ", walk/raw per run: median %.3f", $1 }'
    awk '{ print $3 }' "$tmp/pairs" | sort -n | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf " (%.3f to %.3f)\n", lo, hi }'
    continue
  fi

  walk_out=$(cat "$tmp/walk.out")
  raw_out=$(cat "$tmp/raw.out")
  files=$(sed -E 's/.* files=([0-9]+) .*/\1/' <<<"$walk_out")
  nodes=$(sed -E 's/.* nodes=([0-9]+) .*/\1/' <<<"$walk_out")
  folders=$(sed -E 's/.* folders=([0-9]+) .*/\1/' <<<"$raw_out")
  raw_files=$(sed -E 's/.* files=([0-9]+) .*/\1/' <<<"$raw_out")
  walk_in=$(median <"$tmp/walk.inner")
  raw_in=$(median <"$tmp/raw.inner")
  scan_in=$(median <"$tmp/scan.inner")
  items=$(sed -E 's/.* items=([0-9]+) .*/\1/' "$tmp/scan.out")
  raw_wall=$(cut -d' ' -f1 "$tmp/raw.times" | median)

  echo
  echo "== $kind: $files files (raw: $raw_files) in $folders folders; walk recorded $nodes nodes; scan found $items items"
  printf '%-6s %12s %12s %10s %12s\n' tool "wall ms" "inner ms" "wall/raw" "peak RSS MiB"
  for tool in walk raw scan gdu du; do
    wall=$(cut -d' ' -f1 "$tmp/$tool.times" | median)
    rss=$(cut -d' ' -f2 "$tmp/$tool.times" | median)
    inner=-
    [[ -f "$tmp/$tool.inner" ]] && inner=$(median <"$tmp/$tool.inner")
    awk -v t="$tool" -v w="$wall" -v i="$inner" -v r="$raw_wall" -v m="$rss" \
      'BEGIN { printf "%-6s %12.1f %12s %10.2f %12.1f\n", t, w / 1000, i, w / r, m / 1024 }'
  done
  awk -v w="$walk_in" -v r="$raw_in" \
    'BEGIN { printf "walk_with / raw walker (inner medians): %.2fx (target <= 1.30x)\n", w / r }'
  awk -v s="$scan_in" -v w="$walk_in" \
    'BEGIN { printf "scan::run / walk_with (inner medians): %.2fx (target <= 1.25x)\n", s / w }'
done
