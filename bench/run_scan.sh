#!/usr/bin/env bash
# Times the whole scan::run against walk_with alone on a realistic home folder
# (bench/gen_home.py: four git repositories with build output, a 200,000-file
# tree, caches, an installer; with --many also 200 small repositories and a
# large one), with every outside tool the program runs, and prints scan / walk.
#
#   bench/run_scan.sh [--build DIR] [--home DIR] [--many] [--runs N]
#                     [--bench LABEL=PATH]...
#
# The tools are the program's own (walk_bench scan --tools real): git, lsof
# and the Docker client on PATH, xcrun where there is one. The Docker client
# is pointed at a socket that does not exist (DOCKER_HOST), so it reaches no
# daemon and answers an error, which costs it what it costs the program on a
# machine without one; the program only ever asks it "system df".
#
# Each run times walk_with and the scan of every build given, one right after
# the other, in an order that moves on by one place from run to run, so none
# of them always runs first (on warm caches, or right after another's
# processes); the ratio of each scan to the same run's walk moves less than
# one of two medians on a busy machine. The medians, the range of the ratios
# and the load average before and after are printed.
#
# --bench LABEL=PATH adds another walk_bench (say, one built from an earlier
# commit with this walk_bench.cpp) to every run; without any, the build's own
# walk_bench runs as "scan".
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build="$root/build-walk"
home=
many=
runs=7
labels=()
benches=()
while (($#)); do
  case "$1" in
    --build) build=$(realpath -m "$2"); shift 2 ;;
    --home) home=$(realpath -m "$2"); shift 2 ;;
    --many) many=--many; shift ;;
    --runs) runs="$2"; shift 2 ;;
    --bench) labels+=("${2%%=*}"); benches+=("$(realpath -m "${2#*=}")"); shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
if [[ -z "$home" ]]; then
  home=/tmp/qv-scan-bench/home
  [[ -n "$many" ]] && home=/tmp/qv-scan-bench/many
fi

for tool in git lsof python3; do
  command -v "$tool" >/dev/null || { echo "run_scan: $tool is not on PATH" >&2; exit 1; }
done
command -v docker >/dev/null || echo "run_scan: no Docker client on PATH; the scan asks none" >&2
export DOCKER_HOST=unix:///nonexistent/qv-walk-bench/docker.sock  # walk_bench sets it too
unset DOCKER_CONTEXT

if ((${#benches[@]} == 0)); then
  if [[ ! -f "$build/build.ninja" ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DQV_BUILD_SHELL=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  ninja -C "$build" walk_bench >/dev/null
  labels=(scan)
  benches=("$build/bench/walk_bench")
fi
walker=${benches[0]}  # walk_with is the same in every build compared

if [[ ! -d "$home" ]]; then
  echo "building the home folder in $home ..."
  mkdir -p "$(dirname "$home")"
  python3 "$here/gen_home.py" "$home" $many
fi
du -s "$home" >/dev/null
du -s "$home" >/dev/null
for b in "${benches[@]}"; do "$b" scan "$home" --tools real >/dev/null; done  # git's caches warm too

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ms() { sed -E 's/.* ms=([0-9.]+) .*/\1/'; }
median() {
  sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

steps=(walk "${labels[@]}")
n=${#steps[@]}
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for ((r = 0; r < runs; r++)); do
  declare -A took=() after=()
  for ((k = 0; k < n; k++)); do
    i=$(((r + k) % n))
    if ((i == 0)); then
      took[walk]=$("$walker" walk "$home" | ms)
    else
      out=$("${benches[i - 1]}" scan "$home" --tools real)
      took[${steps[i]}]=$(ms <<<"$out")
      after[${steps[i]}]=$(sed -E 's/.* after_ms=([0-9.]+) .*/\1/' <<<"$out")
    fi
  done
  for label in "${labels[@]}"; do
    echo "${took[walk]} ${took[$label]} ${after[$label]}" >>"$tmp/$label"
  done
  unset took after
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

echo "home: $home ($(du -s --block-size=1 "$home" | awk '{ printf "%.2f GB", $1 / 1e9 }'))"
echo "load average before: $load_before; after: $load_after; order rotates over: ${steps[*]}"
for label in "${labels[@]}"; do
  echo "== $label"
  printf '%10s %10s %10s %8s\n' "walk ms" "scan ms" "after ms" scan/walk
  awk '{ printf "%10.1f %10.1f %10.1f %8.3f\n", $1, $2, $3, $2 / $1 }' "$tmp/$label" >"$tmp/table"
  cat "$tmp/table"
  awk '{ print $1 }' "$tmp/$label" | median | awk '{ printf "walk median %.1f ms", $1 }'
  awk '{ print $2 }' "$tmp/$label" | median | awk '{ printf ", scan median %.1f ms", $1 }'
  awk '{ print $3 }' "$tmp/$label" | median | awk '{ printf " (after the walk %.1f ms)", $1 }'
  awk '{ print $4 }' "$tmp/table" | median | awk '{ printf ", scan/walk per run: median %.3f", $1 }'
  awk '{ print $4 }' "$tmp/table" | sort -n | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf " (%.3f to %.3f)\n", lo, hi }'
done
