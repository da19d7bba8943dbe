#!/usr/bin/env bash
# End-to-end tests of the real program: starts it under a private session bus
# and a virtual X display with a window manager, a fake tray host and
# WebKitWebDriver, and checks the tray icon, its menu, the windows, the page
# store and the command bridge (app/shell/e2e/driver.py).
#
# Uses build/app/shell/quorvane, or the program named by QV_BIN. Screenshots
# and logs go to test-output/e2e/. Ends with "e2e: N passed, N failed".
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${QV_BIN:-$root/build/app/shell/quorvane}
out=$root/test-output/e2e
mkdir -p "$out"
rm -f "$out"/*.png "$out"/*.log

if [[ ! -x "$bin" ]]; then
  echo "e2e: the program is not built ($bin)"
  echo "e2e: 0 passed, 1 failed"
  exit 1
fi
for tool in dbus-run-session xvfb-run openbox xdotool import WebKitWebDriver; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "e2e: $tool is missing (bash scripts/deps.sh installs it)"
    echo "e2e: 0 passed, 1 failed"
    exit 1
  fi
done

# The session's own services (portals, accessibility) talk on standard error;
# keep that out of the report.
timeout 300 dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" \
  /usr/bin/python3 "$root/app/shell/e2e/driver.py" "$bin" "$out" 2>"$out/session.log" |
  tee "$out/driver.log"
status=${PIPESTATUS[0]}
if ! grep -qE '^e2e: [0-9]+ passed, [0-9]+ failed' "$out/driver.log"; then
  echo "e2e: the driver ended without a summary (status $status); see $out/session.log"
  tail -n 20 "$out/session.log"
  echo "e2e: 0 passed, 1 failed"
  exit 1
fi
exit "$status"
