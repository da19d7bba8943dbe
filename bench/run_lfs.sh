#!/usr/bin/env bash
# Times the whole scan::run on one home with and without a Git LFS filter
# driver in the home's .gitconfig (the section `git lfs install` writes, the
# one Debian's git-lfs package writes into /etc/gitconfig; the helper and git
# read both alike), for each build given, and prints the medians side by side.
#
#   bench/run_lfs.sh [--home DIR] [--runs N] --bench LABEL=PATH...
#
# DIR is a home from gen_home.py (by default the 200-repository one that
# run_scan.sh --many builds); PATH a walk_bench. Each run times walk_with and
# every build's scan without and with the section, in an order that moves on
# by one place from run to run; the section is written just before each scan
# that has it and removed right after. Prints per build and case the median
# scan time and scan / walk, and the median of the per-run ratio with / without.
# The home's .gitconfig must not exist beforehand (it is the bench's).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
home=/tmp/qv-scan-bench/many
runs=11
labels=()
benches=()
while (($#)); do
  case "$1" in
    --home) home=$(realpath -m "$2"); shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --bench) labels+=("${2%%=*}"); benches+=("$(realpath -m "${2#*=}")"); shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
((${#benches[@]})) || { echo "run_lfs: give at least one --bench LABEL=PATH" >&2; exit 2; }
[[ -d "$home" ]] || { echo "run_lfs: no home at $home (bench/gen_home.py $home --many)" >&2; exit 1; }
config="$home/.gitconfig"
[[ -e "$config" ]] && { echo "run_lfs: $config exists; the bench writes and removes it" >&2; exit 1; }
export DOCKER_HOST=unix:///nonexistent/qv-walk-bench/docker.sock
unset DOCKER_CONTEXT XDG_CONFIG_HOME  # the helper reads the home's own settings

lfs_on() {
  printf '[filter "lfs"]\n\tclean = git-lfs clean -- %%f\n\tsmudge = git-lfs smudge -- %%f\n\tprocess = git-lfs filter-process\n\trequired = true\n' >"$config"
}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"; rm -f "$config"' EXIT
ms() { sed -E 's/.* ms=([0-9.]+) .*/\1/'; }
median() {
  sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

du -s "$home" >/dev/null
for b in "${benches[@]}"; do  # caches warm, git's too
  "$b" scan "$home" --tools real >/dev/null
  lfs_on; "$b" scan "$home" --tools real >/dev/null; rm -f "$config"
done

# Steps: 0 the walk, then each build without (odd) and with (even) the section.
n=$((1 + 2 * ${#benches[@]}))
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for ((r = 0; r < runs; r++)); do
  declare -A took=()
  for ((k = 0; k < n; k++)); do
    i=$(((r + k) % n))
    if ((i == 0)); then
      took[walk]=$("${benches[0]}" walk "$home" | ms)
      continue
    fi
    b=$(((i - 1) / 2))
    case_=without
    if (((i - 1) % 2)); then case_=with; lfs_on; fi
    took[$b.$case_]=$("${benches[b]}" scan "$home" --tools real | ms)
    rm -f "$config"
  done
  for ((b = 0; b < ${#benches[@]}; b++)); do
    echo "${took[walk]} ${took[$b.without]} ${took[$b.with]}" >>"$tmp/$b"
  done
  unset took
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

echo "home: $home; $runs runs; load average before: $load_before; after: $load_after"
printf '%-12s %9s %11s %11s %12s %12s %13s\n' build "walk ms" "without ms" "with ms" "without/walk" "with/walk" "with/without"
for ((b = 0; b < ${#benches[@]}; b++)); do
  f=$tmp/$b
  printf '%-12s %9.1f %11.1f %11.1f %12.3f %12.3f %13.3f' "${labels[b]}" \
    "$(awk '{ print $1 }' "$f" | median)" "$(awk '{ print $2 }' "$f" | median)" \
    "$(awk '{ print $3 }' "$f" | median)" "$(awk '{ print $2 / $1 }' "$f" | median)" \
    "$(awk '{ print $3 / $1 }' "$f" | median)" "$(awk '{ print $3 / $2 }' "$f" | median)"
  awk '{ print $3 / $2 }' "$f" | sort -n | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf " (%.3f to %.3f)\n", lo, hi }'
done
