#!/usr/bin/env bash
# Installs what the program needs (not what the tests need: scripts/test.sh
# adds that), builds only the program and starts it.
#
# Run it as the desktop user who will use the program: only the package step
# runs as root, through sudo (scripts/deps.sh); the build and the program are
# that user's, so the program looks after their home folder and shows its
# icon on their panel. Run as root (a container, CI) it does the same as root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# An earlier run as root leaves folders a user cannot write; say so rather
# than fail half-way through the build.
for folder in build app/web/node_modules; do
  if [[ -e $folder && ! -w $folder ]]; then
    echo "run: $root/$folder belongs to $(stat -c %U "$folder") (an earlier run as that user?) and you cannot write it;" >&2
    echo "run: remove it (sudo rm -rf '$root/$folder') and run this again" >&2
    exit 1
  fi
done
bash scripts/deps.sh
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! cmake -S . -B build -G Ninja >"$log" 2>&1; then
  cat "$log" >&2
  echo "run: configuring the build (cmake) failed: see its output above" >&2
  exit 1
fi
# The list is read whole first: grep -q stopping at the first match would
# leave ninja writing into a closed pipe, and pipefail would take that as "no".
targets=$(ninja -C build -t targets all 2>/dev/null || true)
if ! grep -q '^quorvane:' <<<"$targets"; then
  echo "run: the build has no program target: the application shell was left out of the" >&2
  echo "run: configuration. Build it with: cmake -S . -B build -G Ninja -DQV_BUILD_SHELL=ON && ninja -C build quorvane" >&2
  exit 1
fi
if ! ninja -C build -j "$(nproc)" quorvane; then
  echo "run: building the program (ninja -C build quorvane) failed: see the compiler's output above" >&2
  exit 1
fi
rm -f "$log"
trap - EXIT
exec build/app/shell/quorvane "$@"
