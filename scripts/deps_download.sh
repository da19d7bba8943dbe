#!/usr/bin/env bash
# What the README's two set-up commands download on a minimal Debian 12,
# simulated with this machine's apt lists (nothing is downloaded or
# installed; run `apt-get update` first for current lists):
#
#   bash scripts/deps_download.sh
#
# The minimal system is what debootstrap's minbase variant (and the
# debian:bookworm container image) holds: every package of priority
# "required", and apt, with their dependencies, as apt-get -s resolves them
# from an empty system. Its status file is made of the candidate versions'
# own records, so this machine's installed packages play no part. Then, for
# `deps.sh` (scripts/run.sh) and `deps.sh --tests` (scripts/test.sh), apt-get
# -s installs the list (and npm, which Debian's nodejs lacks) the way deps.sh
# does (--no-install-recommends) onto that system; the figures add up the
# Size (download) and Installed-Size of the packages it would install.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

list_of() {  # array name in deps.sh
  sed -n "/^$1=(/,/^)/p" "$here/deps.sh" | grep -v '^ *#' | sed "s/$1=(//; s/)//" | tr -s ' \n' '\n' | grep .
}
simulate() {  # status file, packages...
  local status=$1
  shift
  apt-get -s -o Dir::State::status="$status" -o APT::Install-Recommends=false install "$@" 2>/dev/null |
    awk '/^Inst /{print $2}' | sort -u
}
# The records of the candidate versions of the packages named on standard input.
records() {
  xargs apt-cache show --no-all-versions
}
sizes() {  # packages on standard input: "N packages, D MB download, I MB installed"
  local names
  names=$(cat)
  if [[ -z $names ]]; then
    echo "0 packages"
    return
  fi
  records <<<"$names" | awk -v n="$(wc -l <<<"$names")" '
    /^Size:/ {d += $2} /^Installed-Size:/ {i += $2}
    END {printf "%d packages, %.1f MB download, %.1f MB installed\n", n, d / 1e6, i * 1024 / 1e6}'
}

: >"$work/empty"
required=$(apt-cache dumpavail | awk '/^Package:/{p=$2} /^Priority: required/{print p}' | sort -u)
# shellcheck disable=SC2086
simulate "$work/empty" $required apt >"$work/minimal"
records <"$work/minimal" | awk '/^Package:/{print; print "Status: install ok installed"; next} {print}' \
  >"$work/minimal.status"
echo "minimal Debian 12: $(wc -l <"$work/minimal") packages (priority required, and apt)"

mapfile -t program < <(list_of PROGRAM_PACKAGES)
mapfile -t tests < <(list_of TEST_PACKAGES)
simulate "$work/minimal.status" "${program[@]}" npm >"$work/run"
simulate "$work/minimal.status" "${program[@]}" "${tests[@]}" npm >"$work/all"
echo "bash scripts/run.sh (deps.sh):           $(sizes <"$work/run")"
echo "bash scripts/test.sh (deps.sh --tests):  $(sizes <"$work/all")"
echo "  of which only for the tests:           $(comm -13 "$work/run" "$work/all" | sizes)"
