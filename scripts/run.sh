#!/usr/bin/env bash
# Installs what is missing, builds Quorvane (only the program: the tests and
# benchmarks are built by scripts/test.sh) and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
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
