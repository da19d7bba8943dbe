#!/usr/bin/env bash
# The user's git settings table: for each way of naming a file in the
# settings (hostile_home.py --settings ROW), a home with one plain repository
# whose node_modules is an item, scanned whole by each qv-dev given; printed
# are the scan's wall time, whether the plain repository was answered, and
# git's own answer on the same home (git status outside any limit of ours,
# within 120 s: "blocks" when it does not answer in that time).
#
#   bench/hostile_settings.sh WORK LABEL=QV_DEV... [-- ROW...]
#
# Rows (default: all): nested-include comment quoted continued tilde-user
# huge-config many-patterns. tilde-user runs in a private mount namespace
# (unshare -m, as root) where the user's home folder from the password file
# is the row's home, so the FIFO it names is the row's own.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
work=$1
shift
builds=()
while (($#)) && [[ $1 != -- ]]; do builds+=("$1"); shift; done
[[ ${1:-} == -- ]] && shift
rows=("$@")
((${#rows[@]})) || rows=(nested-include comment quoted continued tilde-user huge-config many-patterns)

for row in "${rows[@]}"; do
  home="$work/$row"
  rm -rf "$home"
  run=()
  if [[ $row == tilde-user ]]; then
    user_home=$(getent passwd "$(id -u)" | cut -d: -f6)
    run=(unshare -m sh -c 'mount --make-rprivate / && mount --bind "$0" "$1" && shift 2 && exec "$@"'
         "$home" "$user_home")
  fi
  mkdir -p "$home"
  "${run[@]}" python3 "$here/hostile_home.py" "$home" --hostile 0 --settings "$row"
  git_said=$(cd "$home/code/plain" && HOME=$home XDG_CONFIG_HOME=$home/.config \
    "${run[@]}" timeout 120 git --no-optional-locks status --porcelain 2>/dev/null | wc -l) ||
    git_said="none (fails or blocks)"
  echo "== $row (load $(cut -d' ' -f1 /proc/loadavg)): git's own status: $git_said line(s)"
  for build in "${builds[@]}"; do
    label=${build%%=*}
    qv=${build#*=}
    printf '%s: ' "$label"
    HOME=$home XDG_CONFIG_HOME=$home/.config "${run[@]}" python3 "$here/hostile_scan.py" "$qv" "$home" --items |
      tr '\n' ' '
    echo
  done
done
