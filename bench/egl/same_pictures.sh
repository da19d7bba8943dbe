#!/usr/bin/env bash
# Whether the pages look the same with the program's own EGL vendor and with
# Mesa's: runs the end-to-end roads that take pictures (driver: the main
# window and the popover; journey_screens: every screen, light and dark) once
# each way, and prints how many pixels differ in each picture (0: identical).
# Pictures that show live figures (the disk's free space, times) differ from
# one run to the next whatever draws them; run it twice to see which. The
# journey road takes a picture as soon as the page holds what it waits for,
# so a picture may now and then still show the frame before, either way.
#   bash bench/egl/same_pictures.sh [OUT]
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/test-output/same-pictures}
mesa=/usr/share/glvnd/egl_vendor.d/50_mesa.json
for road in driver journey_screens; do
  # The program leaves a vendor list the user set alone: Mesa's is that list.
  QV_E2E_OUT=$out/own QV_E2E_ONLY=$road bash "$root/scripts/e2e.sh" | tail -n 1
  __EGL_VENDOR_LIBRARY_FILENAMES=$mesa QV_E2E_OUT=$out/mesa QV_E2E_ONLY=$road \
    bash "$root/scripts/e2e.sh" | tail -n 1
done
(cd "$out/own" && find . -name '*.png' | sort) | while read -r picture; do
  echo "$picture $(compare -metric AE "$out/own/$picture" "$out/mesa/$picture" null: 2>&1)"
done
