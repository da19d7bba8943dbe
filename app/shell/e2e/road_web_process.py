#!/usr/bin/python3
"""The pages survive every end of their web process, in the real program under
a 27 px panel, with the main window moved and resized by the user and the Map
tab open:

- with --automation (each view in a web process of its own) and without it
  (one web process for both pages, as users run it), the program's web
  processes killed three times, 5 s apart: after each the window is where it
  was at the same size, the middle of its picture is not one flat colour, the
  open tab is the one before the end, and a click through the X server on
  another tab changes it, and without --automation one web process draws both
  pages again; then the popover, opened from the tray icon, shows
  its page too. The first end, with the program's own EGL vendor in
  use, starts the program again without it: it keeps its name (pgrep) and
  its process;
- a crash loop (every web process killed as it appears) ends in the window's
  own message, with no web process started again and the processor idle; the
  message's button brings the pages back, on the tab that was open.

Without WebKitWebDriver, the road reads the open tab in the window's picture:
the open tab's background is the panel's, lighter than the others'. Where
the tabs lie it learns from the pages in the --automation run.
"""
import os
import signal
import subprocess
import threading
import time

from e2elib import (BIN, OUT, check, descendants, finish, name_of, read_log, start, visible_windows,
                    wait_for, wait_until_still, window_of_width, xdotool)
from fixture_home import Home, Program, desktop_session

PANEL = 27
# Where the user put the main window and its size: away from the screen's
# centre, where a window built anew would be placed.
PLACE = (12, PANEL + 16)
SIZE = (880, 600)
TABS = ("Overview", "Map", "History")
GAP_S = 5
RESTARTED = "starting again without it"
# WebKitGTK ends the whole program (a fatal "readPIDFromPeer" error) when a
# web process ends before it has told WebKit its process id, which it does as
# its main starts: after the dynamic loader and the static constructors, some
# 0.1 - 0.2 s of processor time here. A web process is ended only once it has
# run KILL_AFTER_S and used STARTED_CPU_S of processor time: on a busy machine
# a second of wall time alone was not always enough. One that never uses as
# much is taken as started after STARTED_LATEST_S.
KILL_AFTER_S = 1.0
STARTED_CPU_S = 0.3
STARTED_LATEST_S = 10.0


def web_processes(pid):
    return [p for p in descendants(pid) if name_of(p).startswith("WebKitWebProces")]


def main_window(pid):
    """The program's main window: its widest shown window (the popover is 340 wide)."""
    shown = visible_windows(pid)
    wide = sorted((w * h, wid) for wid, (_, _, w, h) in shown.items() if w >= 600)
    return (wide[-1][1], shown[wide[-1][1]]) if wide else None


def gray_picture(wid, name):
    """The window's picture, one byte of grey per pixel: (width, height, bytes)."""
    path = os.path.join(OUT, name + ".png")
    if subprocess.run(["import", "-window", str(wid), path], capture_output=True, timeout=20).returncode:
        return None
    size = subprocess.run(["identify", "-format", "%w %h", path], capture_output=True, text=True,
                          timeout=20).stdout.split()
    data = subprocess.run(["convert", path, "-colorspace", "gray", "-depth", "8", "gray:-"],
                          capture_output=True, timeout=20).stdout
    w, h = int(size[0]), int(size[1])
    return (w, h, data) if len(data) == w * h else None


def middle_spread(picture):
    """How far the middle of the picture (60 % by 40 %) is from one flat colour, 0..1."""
    w, h, data = picture
    values = [data[y * w + x] for y in range(int(h * 0.3), int(h * 0.7), 2)
              for x in range(int(w * 0.2), int(w * 0.8), 2)]
    mean = sum(values) / len(values)
    return (sum((v - mean) ** 2 for v in values) / len(values)) ** 0.5 / 255


def open_tab(picture, tabs):
    """The open tab in the picture: the one whose background, just inside its
    left edge, is lighter than the others'; None when none stands out."""
    w, h, data = picture
    shade = []
    for name, (x, y, left) in tabs.items():
        px, py = left + 5, y
        if not (0 <= px < w and 0 <= py < h):
            return None
        shade.append((sum(data[(py + dy) * w + px + dx] for dx in (-1, 0, 1) for dy in (-1, 0, 1)), name))
    shade.sort()
    return shade[-1][1] if shade[-1][0] - shade[-2][0] > 9 * 8 else None


def drawn_on(case, pid, tabs, tab, shot):
    """Waits until the main window shows its pages with `tab` open; (spread, open tab)."""
    seen = {}

    def look():
        found = main_window(pid)
        picture = found and gray_picture(found[0], shot)
        if not picture:
            return None
        seen["spread"], seen["tab"] = middle_spread(picture), open_tab(picture, tabs)
        return seen["spread"] > 0.02 and seen["tab"] == tab
    wait_for(look, 20, step=0.5)
    return seen.get("spread"), seen.get("tab")


def click_tab(pid, tabs, name):
    found = main_window(pid)
    if found:
        x, y, _ = tabs[name]
        xdotool("mousemove", "--window", found[0], str(x), str(y), "click", "1")


class Plain:
    """quorvane as users run it (no --automation), its main window opened from the tray."""

    def __init__(self, home, watcher, log):
        self.watcher, self.log = watcher, f"{log}.log"
        self.known = len(watcher.items)
        self.app = start([BIN], self.log, home.env())
        self.pid = self.app.pid
        self.open_from_tray()

    def open_from_tray(self):
        from gi.repository import GLib
        item = wait_for(lambda: self.watcher.items[-1] if len(self.watcher.items) > self.known else None, 20)
        if not item:
            return
        name = item[0]
        layout = self.watcher.call(name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                   GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")[1]
        ids = {child[1].get("label"): child[0] for child in layout[2]}
        self.watcher.call(name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                          GLib.Variant("(isvu)", (ids["Open Quorvane"], "clicked", GLib.Variant("i", 0), 0)))

    def stop(self):
        if self.app.poll() is None:
            self.app.terminate()
            try:
                self.app.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.app.kill()


def popover_drawn(case, watcher, pid):
    """The popover, opened from the tray icon after the ends, shows its page
    (not one flat colour); it is closed again by a second click."""
    from gi.repository import GLib
    name, path = watcher.items[-1]

    def activate():
        watcher.call(name, path, "org.kde.StatusNotifierItem", "Activate", GLib.Variant("(ii)", (1000, 24)))
    activate()
    seen = []

    def look():
        shown = window_of_width(pid, 340)
        picture = shown and gray_picture(shown[0], f"{case}-popover")
        seen.append(picture and middle_spread(picture))
        return seen[-1] and seen[-1] > 0.02
    check(f"[{case}] after the ends the popover shows its page", wait_for(look, 15, step=0.5), seen[-3:])
    activate()
    wait_for(lambda: not window_of_width(pid, 340), 5)


def place_window(case, pid):
    """Moves and resizes the main window as a user would; its geometry once still."""
    found = wait_for(lambda: main_window(pid), 30)
    if not check(f"[{case}] the main window shows", found, visible_windows(pid)):
        return None
    xdotool("windowsize", "--sync", found[0], str(SIZE[0]), str(SIZE[1]))
    xdotool("windowmove", "--sync", found[0], str(PLACE[0]), str(PLACE[1]))
    return wait_until_still(lambda: (main_window(pid) or (None, None))[1], 5, still=4)


def learn_tabs(p, pid):
    """Where the tabs' middles and left edges lie in the main window, in window pixels: the
    page's rectangles, with the window's frame around the page taken as even."""
    found = main_window(pid)
    page = p.script("return {w: innerWidth, h: innerHeight, tabs: [...document.querySelectorAll("
                    "'[aria-label=Views] [role=tab]')].map((e) => { const r = e.getBoundingClientRect();"
                     " return [e.textContent.trim(), r.left + r.width / 2, r.top + r.height / 2, r.left]; })};")
    if not found or not page:
        return {}
    _, (_, _, w, h) = found
    dx, dy = (w - page["w"]) // 2, (h - page["h"]) // 2
    return {name: (int(x + dx), int(y + dy), int(left + dx)) for name, x, y, left in page["tabs"]}


def name_kept(case, pid):
    """The program started again keeps its name and its process."""
    found = subprocess.run(["pgrep", "-x", "quorvane"], capture_output=True, text=True, timeout=10).stdout.split()
    check(f"[{case}] started again, the program is still named quorvane (pgrep finds it)",
          str(pid) in found and name_of(pid) == "quorvane", (name_of(pid), found))


def ends(case, pid, tabs, geometry, automated=None):
    """The web processes killed three times, GAP_S apart; after each the pages
    come back where they were, on the open tab, and take a click. The open
    tab is Map to begin with."""
    tab, others = "Map", {"Map": "History", "History": "Map"}
    for n in (1, 2, 3):
        killed = web_processes(pid)
        if not check(f"[{case}] end {n}: the program has a web process to end", killed):
            return tab
        start_s = time.time()
        for w in killed:
            os.kill(w, signal.SIGKILL)
        fresh = wait_for(lambda: set(web_processes(pid)) - set(killed), 20)
        if not check(f"[{case}] end {n}: a new web process starts", fresh):
            return tab
        restarted = RESTARTED in read_log(f"{case}.log")
        if n == 1 and restarted:
            name_kept(case, pid)
        spread, shown = drawn_on(case, pid, tabs, tab, f"{case}-end{n}")
        if automated is None:
            check(f"[{case}] end {n}: both pages share one web process again", len(web_processes(pid)) == 1,
                  web_processes(pid))
        check(f"[{case}] end {n}: the main window shows the pages (its middle is not one flat colour)",
              spread and spread > 0.02, spread)
        check(f"[{case}] end {n}: the {tab} tab is still open", shown == tab, shown)
        now = wait_until_still(lambda: (main_window(pid) or (None, None))[1], 5, still=4)
        check(f"[{case}] end {n}: the window is where it was, at the same size", now == geometry, (now, geometry))
        if automated is not None:
            check(f"[{case}] end {n}: the page itself says {tab}", automated() == tab, automated())
        tab = others[tab]
        click_tab(pid, tabs, tab)
        _, shown = drawn_on(case, pid, tabs, tab, f"{case}-end{n}-click")
        check(f"[{case}] end {n}: a click on {tab} opens it", shown == tab, shown)
        time.sleep(max(0.0, start_s + GAP_S - time.time()))
    return tab


def own_processor_seconds(pid):
    """The processor time `pid` itself has used, 0 once it has gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def may_end(w, first_seen, now):
    """Whether the web process `w`, first seen at `first_seen`, has told
    WebKitGTK its id (see KILL_AFTER_S)."""
    age = now - first_seen
    return age >= KILL_AFTER_S and (own_processor_seconds(w) >= STARTED_CPU_S or age >= STARTED_LATEST_S)


def processor_seconds(pid):
    """The processor time of the program and its processes, reaped ones included."""
    total = 0
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])
        if p == pid:
            total += int(fields[13]) + int(fields[14])
    return total / os.sysconf("SC_CLK_TCK")


def find_button(picture):
    """The message's button: in the window's middle column, the lowest band of
    rows that differ from the window's background; its middle, or None."""
    w, h, data = picture
    x0, x1 = w // 2 - 40, w // 2 + 40
    background = data[(h // 2) * w + 8]
    rows = [any(abs(data[y * w + x] - background) > 12 for x in range(x0, x1, 2)) for y in range(h)]
    bands, y = [], 0
    while y < h - 10:
        if rows[y]:
            top = y
            while y < h and rows[y]:
                y += 1
            bands.append((top, y))
        y += 1
    bands = [b for b in bands if b[1] - b[0] >= 16 and b[0] > h * 0.25 and b[1] < h * 0.9]
    return (w // 2, (bands[-1][0] + bands[-1][1]) // 2) if bands else None


def crash_loop(case, app, tabs, tab):
    """Every web process killed as soon as it runs, until none is started again.
    "Runs": has told WebKitGTK its id (may_end). WebKitGTK ends the whole
    program when its web process ends before that, which nothing in the
    program can catch."""
    pid, stop, kills, seen = app.pid, threading.Event(), [(time.time(), None)], {}

    def killer():
        while not stop.is_set():
            for w in web_processes(pid):
                if not may_end(w, seen.setdefault(w, time.time()), time.time()):
                    continue
                try:
                    os.kill(w, signal.SIGKILL)
                    kills.append((time.time(), w))
                except OSError:
                    pass
            time.sleep(0.03)
    thread = threading.Thread(target=killer, daemon=True)
    thread.start()
    try:
        # Over once no web process has appeared for 4 s.
        settled = wait_for(lambda: time.time() - kills[-1][0] > 4, 60, step=0.25)
        check(f"[{case}] the crash loop stops: no web process is started again", settled, len(kills) - 1)
        before = processor_seconds(pid)
        time.sleep(3)
        used = processor_seconds(pid) - before
        check(f"[{case}] the processor is idle meanwhile (under 0.3 s in 3 s)", used < 0.3, used)
        check(f"[{case}] and still no web process", not web_processes(pid), web_processes(pid))
    finally:
        stop.set()
        thread.join()
    if not check(f"[{case}] the program still runs", app.poll() is None, read_log(f"{case}.log")[-400:]):
        return
    found = main_window(pid)
    picture = found and gray_picture(found[0], f"{case}-message")
    check(f"[{case}] the window shows something, not a blank", picture and middle_spread(picture) > 0.02,
          picture and middle_spread(picture))
    button = picture and find_button(picture)
    check(f"[{case}] the window shows its message with a button", button, found)
    if not button:
        return
    xdotool("mousemove", "--window", found[0], str(button[0]), str(button[1]), "click", "1")
    check(f"[{case}] the button starts a web process", wait_for(lambda: web_processes(pid), 20))
    spread, shown = drawn_on(case, pid, tabs, tab, f"{case}-again")
    check(f"[{case}] and the pages are back, on the {tab} tab", spread and spread > 0.02 and shown == tab,
          (spread, shown))


def automated_case(watcher):
    case = "automation"
    home = Home("web-process-auto", welcomed=True)
    p = Program(home, watcher, case)
    try:
        if not check(f"[{case}] WebKitWebDriver reaches the pages", p.ready):
            return {}
        wait_for(lambda: p.has(".seg [role=tab]"), 30)
        geometry = place_window(case, p.pid)
        p.tab("Map")
        tabs = learn_tabs(p, p.pid)
        check(f"[{case}] the tabs are found", len(tabs) == 3, tabs)

        def page_tab():
            """The open tab as the page says; WebKitWebDriver's session ends
            with the web process, so it is started again first."""
            p.driver.terminate()
            p.connect()
            return p.ready and wait_for(lambda: p.text("[aria-label=Views] [aria-selected=true]"), 10)

        _, shown = drawn_on(case, p.pid, tabs, "Map", f"{case}-start")
        check(f"[{case}] the Map tab is read in the window's picture", shown == "Map", shown)
        if geometry and len(tabs) == 3:
            ends(case, p.pid, tabs, geometry, page_tab)
        return tabs
    finally:
        p.stop()
        home.remove()


def plain_case(watcher, tabs):
    case = "plain"
    home = Home("web-process-plain", welcomed=True)
    q = Plain(home, watcher, case)
    try:
        geometry = place_window(case, q.pid)
        # The tabs show once the page has its first view.
        drawn_on(case, q.pid, tabs, "Overview", f"{case}-first")
        click_tab(q.pid, tabs, "Map")
        _, shown = drawn_on(case, q.pid, tabs, "Map", f"{case}-start")
        if not check(f"[{case}] a click on Map opens it", shown == "Map", shown) or not geometry:
            return
        tab = ends(case, q.pid, tabs, geometry)
        popover_drawn(case, watcher, q.pid)
        crash_loop(case, q.app, tabs, tab)
    finally:
        q.stop()
        home.remove()


def main():
    watcher, _, loop = desktop_session()
    panel = start(["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_panel.py"),
                   str(PANEL)], "panel.log")
    try:
        tabs = automated_case(watcher)
        if len(tabs) == 3:
            plain_case(watcher, tabs)
    finally:
        panel.terminate()
        loop.quit()


if __name__ == "__main__":
    finish(main)
