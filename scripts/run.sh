#!/usr/bin/env bash
# Installs what is missing, builds Quorvane and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/deps.sh
cmake -S . -B build -G Ninja >/dev/null
# Only the program and what it is made of; the tests and benchmarks are built
# by scripts/test.sh.
if ninja -C build -t targets all 2>/dev/null | grep -q '^quorvane:'; then
  ninja -C build -j "$(nproc)" quorvane
  exec build/app/shell/quorvane "$@"
fi
echo "The application shell is not built yet. What runs today is the core library and its tests"
echo "(bash scripts/test.sh), and the developer tool build/tools/qv-dev when it is present."
