#!/usr/bin/python3
"""The main window's page's own timings in the real program, through WebKit's
automation (quorvane --automation and WebKitWebDriver, as the e2e roads start
it). Run through bench/first_page_timing.sh (session bus, virtual display).

  first_page_timing.py QUORVANE OUTDIR [RUNS]

Per run, on a fresh empty home (the program opens on the welcome): once the
page's root holds the welcome, the navigation timing, every resource entry
(the page, its script and stylesheet, chunks loaded later, the face) and the
paint entries are read, in milliseconds from the page's navigation start
(resources of the program's own scheme get no resource entries in WebKitGTK
2.50), then get_view is asked 10 times in a row and each round trip timed.
Under automation the main window's page is loaded when the WebDriver session
asks for it, so only times within the page are comparable with a normal start.
"""
import json
import os
import statistics
import sys
import tempfile
import time

RUNS = int(sys.argv[3]) if len(sys.argv) > 3 else 5
sys.argv = sys.argv[:3]
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../app/shell/e2e"))
from e2elib import BIN, CHILDREN, drive, start, start_automated, wait_for  # noqa: E402

READ = """
const t = performance.timing, n = t.navigationStart;
const at = (v) => (v ? v - n : null);
return JSON.stringify({
  url: location.href,
  nav: {responseStart: at(t.responseStart), responseEnd: at(t.responseEnd),
        domInteractive: at(t.domInteractive), domContentLoaded: at(t.domContentLoadedEventEnd),
        loadEnd: at(t.loadEventEnd)},
  resources: performance.getEntriesByType('resource').map((e) => [e.name.replace(/^.*\\//, ''),
    Math.round(e.startTime), Math.round(e.responseEnd)]),
  paint: performance.getEntriesByType('paint').map((e) => [e.name, Math.round(e.startTime)]),
  fonts: document.fonts.status,
});
"""


def one_run(n):
    home = tempfile.mkdtemp(prefix="qv-first-page-timing-")
    env = dict(os.environ, HOME=home, NO_AT_BRIDGE="1", GTK_USE_PORTAL="0")
    env.pop("XDG_DATA_HOME", None)
    app, inspector = start_automated([BIN, "--automation"], f"timing-{n}.log", env)
    wd, driver = drive(inspector, env, f"webdriver-{n}.log")
    try:
        if wd.session is None:
            return None
        wait_for(lambda: wd.script("return document.readyState === 'complete' && "
                                   "document.getElementById('root').children.length > 0"), 30, 0.05)
        time.sleep(1)  # late chunks and the face
        got = json.loads(wd.script(READ))
        # The round trip of get_view once the page is up (its bridge warm):
        # the page's own clock around the call the first page waits for.
        got["get_view"] = wd.async_script(
            "const done = arguments[arguments.length - 1], times = [];"
            "(async () => { for (let i = 0; i < 10; i++) {"
            "  const t = performance.now(); await window.__quorvane.invoke('get_view', {});"
            "  times.push(Math.round((performance.now() - t) * 10) / 10); }"
            "  done(times); })().catch((e) => done(String(e)));")
        return got
    finally:
        for p in (driver, app):
            p.terminate()
            p.wait(timeout=10)


def main():
    start(["openbox", "--sm-disable"], "openbox.log")
    time.sleep(0.5)
    rows = {}
    for n in range(RUNS):
        got = one_run(n)
        if got is None:
            print(f"run {n + 1}: WebDriver could not reach the program")
            continue
        print(f"run {n + 1}: {json.dumps(got)}", flush=True)
        for k, v in got["nav"].items():
            rows.setdefault(f"navigation {k}", []).append(v)
        for name, s, e in got["resources"]:
            rows.setdefault(f"{name} asked", []).append(s)
            rows.setdefault(f"{name} received", []).append(e)
        if isinstance(got["get_view"], list):
            rows.setdefault("get_view round trip, warm", []).extend(got["get_view"])
        for name, s in got["paint"]:
            rows.setdefault(name, []).append(s)
    print(f"load average after: {open('/proc/loadavg').read().split()[0]}")
    for k, v in sorted(rows.items(), key=lambda kv: statistics.median(x for x in kv[1] if x is not None)):
        v = [x for x in v if x is not None]
        print(f"{k:<50} median {statistics.median(v):7.1f} ms  ({len(v)} runs, {min(v)}-{max(v)})")
    for child in CHILDREN:
        if child.poll() is None:
            child.terminate()


main()
