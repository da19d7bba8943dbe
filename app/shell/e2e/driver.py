#!/usr/bin/python3
"""End-to-end checks of the shell itself, run by scripts/e2e.sh inside
dbus-run-session and xvfb-run: start-up refusals, the tray icon and its menu,
the page store and its policy, the command bridge, events, the popover, the
main window's hiding, the second launch and quitting.

    driver.py <quorvane binary> <output folder>

Prints one PASS/FAIL line per check and ends with "e2e: N passed, N failed".
"""
import fcntl
import http.server
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time

from gi.repository import GLib

from e2elib import (BIN, OUT, check, descendants, drive, FakeWatcher, finish, mapped_files,
                   name_of, read_log, start_automated, start_window_manager, visible_windows,
                   wait_for, wait_until_still, window_of_width, xdotool)


def popover_active(wid):
    """Waits until the window manager has made the window the active one and
    the X server has given it the input focus: the window manager names a
    window active before it moves the focus there, and a click in between
    takes no focus the window holds."""
    return wait_for(lambda: xdotool("getactivewindow").strip() == wid
                    and xdotool("getwindowfocus").strip() == wid, 5)


def settled_spot(app):
    """Where the main window stands once the window manager has stopped moving it."""
    return wait_until_still(lambda: window_of_width(app.pid, 920)[1][:2], 5)


def reopen_rounds(app, watcher, name, open_id):
    """Closes the main window and opens it again three times: it comes back
    where it was each time, not where the window manager would place it."""
    shown = window_of_width(app.pid, 920)
    if not shown:
        return
    wid = shown[0]
    # The welcome makes the window nearly as tall as the screen: a place where
    # it fits whole, so the window manager has no reason of its own to move it.
    xdotool("windowmove", "--sync", wid, "120", "4")
    spots = [settled_spot(app)]
    for _ in range(3):
        xdotool("mousemove", "--window", wid, "22", "21", "click", "1")
        # Hidden for good, not only between two of the window manager's steps.
        wait_until_still(lambda: bool(window_of_width(app.pid, 920)), 5)
        watcher.call(name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                     GLib.Variant("(isvu)", (open_id, "clicked", GLib.Variant("i", 0), 0)))
        wait_for(lambda: window_of_width(app.pid, 920), 5)
        spots.append(settled_spot(app))
    check("over three rounds of closing and opening, the main window comes back where it was",
          all(spot == spots[0] for spot in spots), spots)


def no_gl_driver(pid):
    """With both pages drawn: no GL driver (nor the LLVM every Mesa driver
    links) in the program or any process WebKit started for it, and EGL
    answered by the program's own vendor in the program and its web process.
    Mesa's EGL library may be loaded, listed after the vendor for when it
    fails; unasked, it loads no driver. Skipped when the program was built
    without that vendor beside it."""
    vendor = os.path.join(os.path.dirname(os.path.realpath(BIN)), "libqv_egl_none.so")
    if not os.path.exists(vendor):
        print(f"SKIP: no EGL vendor beside the program ({vendor})", flush=True)
        return
    # After a WebKitGTK update the program leaves EGL to the system's drivers
    # until the vendor is proven on the new release; road_egl_fault checks that
    # the pages are drawn then.
    left_out = re.search(r"quorvane: WebKitGTK \S+ is not the release[^\n]*", read_log("quorvane.log"))
    if left_out:
        print(f"SKIP: the program keeps no GL driver out on this WebKitGTK: {left_out.group(0)}",
              flush=True)
        return
    maps = {p: mapped_files(p) for p in descendants(pid)}
    names = {p: name_of(p) for p in maps}
    drivers = {names[p]: sorted(f for f in files if re.search(
        r"LLVM|_dri\.so|^libGLX_mesa|^libgallium", f)) for p, files in maps.items()}
    check("no GL driver or LLVM in the program, its web and its network process",
          len(maps) >= 3 and not any(drivers.values()), drivers)
    with_vendor = sorted(names[p] for p, files in maps.items() if "libqv_egl_none.so" in files)
    check("EGL is our own vendor's in the program and its web process",
          "quorvane" in with_vendor and "WebKitWebProces" in with_vendor, with_vendor)


def main():
    home = tempfile.mkdtemp(prefix="qv-e2e-home-")
    # The window buttons follow the desktop's layout; this desktop puts them
    # at the top left, close first, where the checks below click them.
    os.makedirs(os.path.join(home, ".config/gtk-3.0"))
    with open(os.path.join(home, ".config/gtk-3.0/settings.ini"), "w") as f:
        f.write("[Settings]\ngtk-decoration-layout=close,minimize,maximize:\n")
    env = dict(os.environ, HOME=home, NO_AT_BRIDGE="1", GTK_USE_PORTAL="0",
               QUORVANE_CONSOLE="1")
    env.pop("XDG_DATA_HOME", None)

    # Start-up refusals need nothing of the desktop.
    r = subprocess.run([BIN], env=dict(env, HOME="/"), capture_output=True, text=True, timeout=20)
    check("a home folder of \"/\" refuses to start", r.returncode == 1 and
          "HOME must be an absolute folder other than \"/\"" in r.stderr, r.stderr)
    blocker = os.path.join(home, "not-a-folder")
    open(blocker, "w").close()
    r = subprocess.run([BIN], env=dict(env, XDG_DATA_HOME=blocker), capture_output=True,
                       text=True, timeout=30)
    check("a database that cannot be opened ends start-up with one line", r.returncode != 0 and
          r.stderr.strip().splitlines()[-1:] and r.stderr.strip().splitlines()[-1].startswith(
              "Failed to setup app: error encountered during setup hook: "), r.stderr[-400:])

    # A database that is not one names its file and what to do.
    data = os.path.join(home, ".local/share/com.veltrano.quorvane")
    os.makedirs(data, mode=0o700)
    with open(os.path.join(data, "quorvane.db"), "wb") as f:
        f.write(b"not a database " * 300)
    r = subprocess.run([BIN], env=env, capture_output=True, text=True, timeout=30)
    check("a file that is not a database is named, with what to do", r.returncode == 1 and
          "The database at ~/.local/share/com.veltrano.quorvane/quorvane.db can't be read: file is "
          "not a database. Move it aside and start Quorvane again." in r.stderr, r.stderr[-400:])
    os.remove(os.path.join(data, "quorvane.db"))

    # The developer tool holding the data folder is named as the holder.
    with open(os.path.join(data, "quorvane.lock"), "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        held.write("qv-dev 4242\n")
        held.flush()
        r = subprocess.run([BIN], env=env, capture_output=True, text=True, timeout=30)
    check("a data folder held by qv-dev says so, not \"already running\"", r.returncode == 1 and
          "the developer tool qv-dev is using its data folder" in r.stderr and
          "already running" not in r.stderr, (r.returncode, r.stderr[-400:]))
    shutil.rmtree(os.path.join(home, ".local"))

    start_window_manager(env)
    watcher = FakeWatcher()
    loop = GLib.MainLoop()
    threading.Thread(target=loop.run, daemon=True).start()

    app, inspector = start_automated([BIN, "--automation"], "quorvane.log", env)

    # The tray icon.
    check("the tray host sees the icon", wait_for(lambda: watcher.items, 20), watcher.items)
    if not watcher.items:
        return
    name, path = watcher.items[0]
    props = watcher.call(name, path, "org.freedesktop.DBus.Properties", "GetAll",
                         GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), "(a{sv})")[0]
    sizes = sorted((w, h, len(px)) for (w, h, px) in props["IconPixmap"])
    check("the icon offers 16 and 32 pixel pictures",
          sizes == [(16, 16, 16 * 16 * 4), (32, 32, 32 * 32 * 4)], sizes)
    check("the icon's tooltip and menu", props["ToolTip"][2] == "Quorvane" and
          props["Menu"] == "/MenuBar" and props["ItemIsMenu"] is False, props)

    layout = watcher.call(name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                          GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")[1]
    entries = [(child[0], child[1].get("label"), child[1].get("type")) for child in layout[2]]
    check("the menu holds its four entries",
          [(label, kind) for _, label, kind in entries] ==
          [("Open Quorvane", None), ("Look again", None), (None, "separator"),
           ("Quit Quorvane", None)], entries)
    menu_id = {label: mid for mid, label, _ in entries}

    # The main window, driven through WebKitWebDriver.
    wd, _ = drive(inspector, env)
    if not check("WebKitWebDriver reaches the program", wd.session):
        return
    url = wait_for(lambda: wd.s("GET", "/url"), 10)
    check("the main window shows the page of our own scheme",
          url == "quorvane://localhost/index.html", url)
    drawn = wait_for(lambda: wd.script(
        "return document.readyState === 'complete' && "
        "document.getElementById('root').children.length > 0"), 20)
    check("the page script draws the page", drawn)
    headers = wd.async_script(
        "const done = arguments[arguments.length - 1];"
        "Promise.all(['./index.html', './made-up/path', './assets/index.js'].map((p) => fetch(p)"
        "  .then((r) => [r.status, r.headers.get('content-type'),"
        "                r.headers.get('content-security-policy')])))"
        ".then(done, (e) => done(String(e)));")
    policy = "default-src 'self' ipc:; style-src 'self' 'unsafe-inline'; img-src 'self' data:"
    check("the page comes with the policy header, a script without it",
          headers == [[200, "text/html", policy], [200, "text/html", policy],
                      [200, "text/javascript", None]], headers)
    # The refusals the checks below ask for, which the pages' own check at
    # the end leaves out.
    probes_from = len(read_log("quorvane.log"))
    blocked = wd.script("try { eval('1'); return 'ran'; } catch (e) { return e.name; }")
    check("the policy is enforced (eval refused)", blocked == "EvalError", blocked)
    # The pages' console reaches the program's output (QUORVANE_CONSOLE), where
    # every refusal of the policy shows; an image from elsewhere must be one.
    wd.script("document.body.insertAdjacentHTML('beforeend',"
              "  '<img id=e2e-probe src=\"https://example.invalid/probe.png\">');")
    check("an image from another origin is refused", wait_for(
        lambda: "Refused to load https://example.invalid/probe.png" in read_log("quorvane.log"), 5))
    probes_to = len(read_log("quorvane.log"))

    # Commands, through the injected page object.
    view = wd.call("get_view")
    check("a command round trip returns the view",
          view["ok"] and isinstance(view["value"], dict) and view["value"].get("version") == "0.1.0",
          view)
    check("a setting round trip", wd.call("set_setting", {"key": "growth_gb", "value": "7"}) ==
          {"ok": True, "value": None})
    check("the engine's refusal reaches the page",
          wd.call("set_setting", {"key": "growth", "value": "7"}) ==
          {"ok": False, "error": "unknown setting growth"})
    check("a switch reply", wd.call("notifications_on") == {"ok": True, "value": False})
    check("a misspelt command is not found",
          wd.call("Keep", {"id": "x", "keep": True}) ==
          {"ok": False, "error": "command Keep not found"})
    check("a mistyped argument is refused",
          wd.call("keep", {"id": "x", "keep": 1}) ==
          {"ok": False, "error": "invalid args `keep` for command `keep`: expected true or false"})
    slow = wd.call("request_access", {"key": "documents"})
    check("a slow command answers from its task", slow["ok"] and slow["value"] in ("allowed", "denied"),
          slow)

    # The window never leaves our own pages, so no foreign page runs where
    # the command bridge answers.
    foreign = http.server.ThreadingHTTPServer(("127.0.0.1", 0), http.server.SimpleHTTPRequestHandler)
    threading.Thread(target=foreign.serve_forever, daemon=True).start()
    wd.script("location.href = arguments[0];", f"http://127.0.0.1:{foreign.server_address[1]}/")
    # A refused navigation leaves no trace to wait for: this wait gives one
    # that was let through the time to take before the page is asked.
    time.sleep(1.5)
    foreign.shutdown()
    href = wd.script("return location.href;")
    check("a navigation to another address is refused",
          isinstance(href, str) and href.startswith("quorvane://") and
          wd.call("notifications_on") == {"ok": True, "value": False}, href)

    # An event reaches the page, through the page's own event module.
    wd.async_script(
        "const done = arguments[arguments.length - 1];"
        "window.__e2eSeen = [];"
        "import('./assets/event.js').then((m) => m.listen('view-changed',"
        "  (r) => window.__e2eSeen.push(r.payload))).then(() => done(true), (e) => done(String(e)));")
    wd.call("scan_now")
    seen = wait_for(lambda: wd.script("return window.__e2eSeen.length >= 2 && window.__e2eSeen"), 10)
    check("\"view-changed\" reaches the page when a scan starts and ends", seen == [None, None], seen)

    main_window = wait_until_still(lambda: window_of_width(app.pid, 920), 10)
    check("the main window is 920 wide and shown", main_window, visible_windows(app.pid))
    if main_window:
        subprocess.run(["import", "-window", main_window[0], os.path.join(OUT, "main-frame.png")],
                       timeout=20)

    # The popover: a left click on the icon toggles it under the clicked point.
    watcher.call(name, path, "org.kde.StatusNotifierItem", "Activate",
                 GLib.Variant("(ii)", (1100, 24)))
    popover = wait_for(lambda: window_of_width(app.pid, 340), 10)
    check("Activate shows the popover under the clicked point",
          popover and popover[1][0] == 1100 - 170 and popover[1][1] == 24, popover)
    if popover:
        # The picture once the window manager has given it the focus and it
        # stands still.
        popover_active(popover[0])
        wait_until_still(lambda: window_of_width(app.pid, 340), 5)
        subprocess.run(["import", "-window", popover[0], os.path.join(OUT, "popover.png")],
                       timeout=20)
        subprocess.run(["import", "-window", "root", os.path.join(OUT, "screen.png")], timeout=20)
    no_gl_driver(app.pid)
    watcher.call(name, path, "org.kde.StatusNotifierItem", "Activate",
                 GLib.Variant("(ii)", (1100, 24)))
    check("a second Activate hides it", wait_for(lambda: not window_of_width(app.pid, 340), 5))
    watcher.call(name, path, "org.kde.StatusNotifierItem", "Activate",
                 GLib.Variant("(ii)", (600, 24)))
    shown_again = wait_for(lambda: window_of_width(app.pid, 340), 5)
    hidden = False
    clicks = []
    if shown_again and main_window:
        # It hides when it loses the focus, so it must have the focus first.
        # The window manager names it active a moment before the focus lands,
        # and GTK takes the focus in a moment after that, hence the pause. Now
        # and then openbox lets a click pass without moving the focus at all
        # (the popover kept it, and no window was active); a user clicks
        # again, and so does this check, up to three times.
        for _ in range(3):
            popover_active(shown_again[0])
            time.sleep(0.5)
            xdotool("mousemove", "--window", main_window[0], "460", "400", "click", "1")
            hidden = wait_for(lambda: not window_of_width(app.pid, 340), 3)
            clicks.append({"active": xdotool("getactivewindow").strip(),
                           "focus": xdotool("getwindowfocus").strip()})
            if hidden:
                break
    if hidden and len(clicks) > 1:
        print(f"note: the popover hid on click {len(clicks)}; before it: {clicks[:-1]}", flush=True)
    check("a click elsewhere hides the popover", hidden,
          {"windows": visible_windows(app.pid), "popover": shown_again, "clicks": clicks})

    # Closing the main window only hides it; a second launch shows it again.
    if main_window:
        xdotool("mousemove", "--window", main_window[0], "22", "21", "click", "1")
        check("the close button hides the main window",
              wait_for(lambda: not window_of_width(app.pid, 920), 5), visible_windows(app.pid))
        second = subprocess.run([BIN], env=env, capture_output=True, text=True, timeout=30)
        check("a second launch hands over and exits", second.returncode == 0, second.stderr[-300:])
        check("the first instance shows its main window again",
              wait_for(lambda: window_of_width(app.pid, 920), 10), visible_windows(app.pid))
        # Without a session bus to meet on, the lock file keeps the second one out.
        no_bus = dict(env, DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/bus")
        second = subprocess.run([BIN], env=no_bus, capture_output=True, text=True, timeout=30)
        check("without a session bus a second launch stops at the lock file",
              second.returncode == 0 and "Quorvane is already running" in second.stderr,
              (second.returncode, second.stderr[-300:]))
        # "Open Quorvane" brings the closed main window back.
        xdotool("mousemove", "--window", main_window[0], "22", "21", "click", "1")
        wait_for(lambda: not window_of_width(app.pid, 920), 5)
        watcher.call(name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                     GLib.Variant("(isvu)", (menu_id["Open Quorvane"], "clicked",
                                             GLib.Variant("i", 0), 0)))
        check("\"Open Quorvane\" shows the main window",
              wait_for(lambda: window_of_width(app.pid, 920), 5), visible_windows(app.pid))
        reopen_rounds(app, watcher, name, menu_id["Open Quorvane"])

    # Before the welcome is finished, "Look again" reads nothing of the home: it
    # shows the main window, on the welcome.
    def tray_look_again():
        watcher.call(name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                     GLib.Variant("(isvu)", (menu_id["Look again"], "clicked", GLib.Variant("i", 0),
                                             0)))

    shown = window_of_width(app.pid, 920)
    if shown:
        xdotool("mousemove", "--window", shown[0], "22", "21", "click", "1")
        wait_for(lambda: not window_of_width(app.pid, 920), 5)
    wait_for(lambda: not wd.call("get_view")["value"]["scanning"], 20)
    scanned_at = wd.call("get_view")["value"]["scannedAt"]
    before = wd.script("return window.__e2eSeen.length")
    tray_look_again()
    check("before the welcome, \"Look again\" shows the main window",
          wait_for(lambda: window_of_width(app.pid, 920), 5), visible_windows(app.pid))
    # Proves that nothing follows: a scan asked for would have told the page
    # of its start within this time.
    time.sleep(1.5)
    check("and starts no scan", wd.script("return window.__e2eSeen.length") == before and
          wd.call("get_view")["value"]["scannedAt"] == scanned_at)

    # Once it is finished, "Look again" asks for a scan, whose thread tells the
    # pages at its start and end.
    welcomed = wd.call("finish_welcome", {"mode": "basic", "login": False})
    wait_for(lambda: wd.call("get_view")["value"]["scannedAt"] > scanned_at and
             not wd.call("get_view")["value"]["scanning"], 30)
    before = wd.script("return window.__e2eSeen.length")
    tray_look_again()
    check("after the welcome, \"Look again\" starts a scan", welcomed.get("ok") and wait_for(
        lambda: wd.script("return window.__e2eSeen.length") >= before + 2, 10), welcomed)
    calls_log = os.environ.get("QV_E2E_TOOL_CALLS", "")
    calls = open(calls_log).read() if calls_log and os.path.exists(calls_log) else ""
    check("the scans asked the stand-in Docker, never the real one",
          "docker system df" in calls, calls[-300:])

    log = read_log("quorvane.log")
    violations = [line for line in (log[:probes_from] + log[probes_to:]).splitlines()
                  if "Content Security Policy" in line or "Refused to" in line]
    check("no policy violation in the pages of either window", not violations, violations)

    # "Quit Quorvane" ends the process with status 0.
    watcher.call(name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                 GLib.Variant("(isvu)", (menu_id["Quit Quorvane"], "clicked", GLib.Variant("i", 0), 0)))
    try:
        status = app.wait(timeout=10)
    except subprocess.TimeoutExpired:
        status = None
    check("\"Quit Quorvane\" ends the process with status 0", status == 0, status)
    loop.quit()
    shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    finish(main)
