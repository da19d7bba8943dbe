#!/usr/bin/env bash
# End-to-end tests of the real program: starts it under a private session bus
# and a virtual X display with a window manager, a fake tray host and
# WebKitWebDriver, and checks the tray icon, its menu, the windows, the page
# store and the command bridge (app/shell/e2e/driver.py).
#
# Each road (app/shell/e2e/driver.py, then every app/shell/e2e/road_*.py) runs
# in a session of its own. QV_E2E_ONLY=NAME runs only the roads whose file name
# holds NAME.
#
# Uses build/app/shell/quorvane, or the program named by QV_BIN. Screenshots
# and logs go to test-output/e2e/<road>/ (or QV_E2E_OUT). Ends with
# "e2e: N passed, N failed".
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${QV_BIN:-$root/build/app/shell/quorvane}
out=${QV_E2E_OUT:-$root/test-output/e2e}
mkdir -p "$out"

if [[ ! -x "$bin" ]]; then
  echo "e2e: the program is not built ($bin)"
  echo "e2e: 0 passed, 1 failed"
  exit 1
fi
for tool in dbus-run-session xvfb-run openbox xdotool import WebKitWebDriver; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "e2e: $tool is missing (bash scripts/deps.sh --tests installs it)"
    echo "e2e: 0 passed, 1 failed"
    exit 1
  fi
done

# The program looks for Docker and Podman in fixed places before PATH. The
# checks scan, so they run in a mount namespace of their own where a fake
# stands over each real client (it notes its arguments and finds nothing); the
# fake also comes first on PATH for a machine that has no client at all.
fake_bin=$out/fake-bin
if [[ -z ${QV_E2E_ISOLATED:-} ]]; then
  if [[ $EUID -eq 0 ]] && unshare -m --propagation private true 2>/dev/null; then
    exec env QV_E2E_ISOLATED=1 unshare -m --propagation private bash "$0" "$@"
  fi
  for tool in docker podman; do
    if command -v "$tool" >/dev/null 2>&1 || [[ -e /usr/local/bin/$tool || -e /usr/bin/$tool ]]; then
      echo "e2e: skipped: $tool is installed and only root with mount namespaces can hide it from the program"
      echo "e2e: 0 passed, 0 failed"
      exit 0
    fi
  done
fi
mkdir -p "$fake_bin"
rm -f "$out/tool-calls.log"
for tool in docker podman; do
  printf '#!/bin/sh\necho "%s $*" >> "%s"\nexit 1\n' "$tool" "$out/tool-calls.log" >"$fake_bin/$tool"
  chmod 755 "$fake_bin/$tool"
  if [[ -n ${QV_E2E_ISOLATED:-} ]]; then
    for real in $(type -aP "$tool") /opt/homebrew/bin/$tool /usr/local/bin/$tool /usr/bin/$tool; do
      if [[ -e $real && $real != "$fake_bin/$tool" ]]; then
        mount --bind "$fake_bin/$tool" "$real" || { echo "e2e: cannot hide $real"; exit 1; }
      fi
    done
  fi
done
export PATH=$fake_bin:$PATH
export QV_E2E_TOOL_CALLS=$out/tool-calls.log

# The session's own services (portals, accessibility) talk on standard error;
# keep that out of the report.
passed=0
failed=0
status=0
for road in "$root/app/shell/e2e/driver.py" "$root"/app/shell/e2e/road_*.py; do
  [[ -f $road ]] || continue
  name=$(basename "$road" .py)
  [[ -n ${QV_E2E_ONLY:-} && $name != *"$QV_E2E_ONLY"* ]] && continue
  dir=$out/$name
  rm -rf "$dir"
  mkdir -p "$dir"
  echo "-- $name"
  timeout 300 dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" \
    /usr/bin/python3 "$road" "$bin" "$dir" 2>"$dir/session.log" |
    tee "$dir/driver.log"
  road_status=${PIPESTATUS[0]}
  line=$(grep -E '^e2e: [0-9]+ passed, [0-9]+ failed' "$dir/driver.log" | tail -n 1)
  if [[ -z $line ]]; then
    echo "e2e: $name ended without a summary (status $road_status); see $dir/session.log"
    tail -n 20 "$dir/session.log"
    failed=$((failed + 1))
    status=1
    continue
  fi
  passed=$((passed + $(sed -E 's/e2e: ([0-9]+) passed.*/\1/' <<<"$line")))
  failed=$((failed + $(sed -E 's/.* ([0-9]+) failed.*/\1/' <<<"$line")))
  ((road_status == 0)) || status=1
done
echo "e2e: $passed passed, $failed failed"
exit "$status"
