#!/usr/bin/env bash
# Times the whole scan::run against walk_with alone on a realistic home folder
# (bench/gen_home.py: four git repositories with build output, a 200,000-file
# tree, caches, an installer), with the real git and lsof on PATH, and prints
# scan / walk.
#
#   bench/run_scan.sh [--build DIR] [--home DIR] [--runs N] [--bench PATH]
#
# Each run times walk_with and then the scan, one right after the other, so the
# per-run ratio moves less than one of two medians on a busy machine; the
# medians, the range of the ratios and the load average before and after are
# printed. Docker and the simulator tools never run (walk_bench --tools real).
#
# --bench runs another walk_bench (say, one built from an earlier commit) on
# the same home, for before and after figures.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build="$root/build-walk"
home=/tmp/qv-scan-bench/home
runs=7
bench=
while (($#)); do
  case "$1" in
    --build) build=$(realpath -m "$2"); shift 2 ;;
    --home) home=$(realpath -m "$2"); shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --bench) bench=$(realpath -m "$2"); shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

for tool in git lsof python3; do
  command -v "$tool" >/dev/null || { echo "run_scan: $tool is not on PATH" >&2; exit 1; }
done

if [[ -z "$bench" ]]; then
  if [[ ! -f "$build/build.ninja" ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DQV_BUILD_SHELL=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  ninja -C "$build" walk_bench >/dev/null
  bench="$build/bench/walk_bench"
fi

if [[ ! -d "$home" ]]; then
  echo "building the home folder in $home ..."
  mkdir -p "$(dirname "$home")"
  python3 "$here/gen_home.py" "$home"
fi
du -s "$home" >/dev/null
du -s "$home" >/dev/null
"$bench" scan "$home" --tools real >/dev/null  # git's own caches warm too

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ms() { sed -E 's/.* ms=([0-9.]+) .*/\1/'; }
median() {
  sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for ((r = 0; r < runs; r++)); do
  w=$("$bench" walk "$home" | ms)
  out=$("$bench" scan "$home" --tools real)
  s=$(ms <<<"$out")
  after=$(sed -E 's/.* after_ms=([0-9.]+) .*/\1/' <<<"$out")
  echo "$w $s $after" >>"$tmp/pairs"
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

echo "home: $home ($(du -s --block-size=1 "$home" | awk '{ printf "%.2f GB", $1 / 1e9 }'))"
echo "load average before: $load_before; after: $load_after"
printf '%10s %10s %10s %8s\n' "walk ms" "scan ms" "after ms" scan/walk
awk '{ printf "%10.1f %10.1f %10.1f %8.3f\n", $1, $2, $3, $2 / $1 }' "$tmp/pairs" | tee "$tmp/table" >/dev/null
cat "$tmp/table"
awk '{ print $1 }' "$tmp/pairs" | median | awk '{ printf "walk median %.1f ms", $1 }'
awk '{ print $2 }' "$tmp/pairs" | median | awk '{ printf ", scan median %.1f ms", $1 }'
awk '{ print $3 }' "$tmp/pairs" | median | awk '{ printf " (after the walk %.1f ms)", $1 }'
awk '{ print $4 }' "$tmp/table" | median | awk '{ printf ", scan/walk per run: median %.3f", $1 }'
awk '{ print $4 }' "$tmp/table" | sort -n | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf " (%.3f to %.3f)\n", lo, hi }'
