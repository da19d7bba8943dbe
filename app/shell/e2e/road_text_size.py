#!/usr/bin/python3
"""The desktop's text size: WebKit zooms the pages by it (GDK_DPI_SCALE, or
Xft/DPI from a settings daemon as GNOME's "Large Text" sets it), and the
windows follow. The popover opened five times from the tray keeps its width,
340 page pixels; the main window holds the Overview's controls inside it,
and the welcome, which fits the window's height to each step, keeps its
width. At GDK_SCALE=2 the popover keeps its width too (GTK doubles window
and page alike). A text size the settings daemon changes while the program
runs is followed the same way: after Xft/DPI 120 -> 144 the popover, opened
before the change and drawn again while hidden when a look ends, is as wide
as in a program started at 144 and stands at the same place on every
opening, also against the screen's edge.

Under a 27 px panel on the 800 px screen, each window, the welcome's and the
main window's, lies wholly inside the work area, the frame the X server holds
around it included, at every text size and after a change while the program
runs: the page asking for more than fits gets less, and scrolls inside."""
import os
import re
import signal
import subprocess

from gi.repository import GLib

from e2elib import OUT, check, finish, read_log, start, visible_windows, wait_for, wait_until_still, xdotool
from fixture_home import Home, Program, desktop_session, query
from road_keyboard import work_area

ITEM = "org.kde.StatusNotifierItem"
POPOVER_PAGE_WIDTH = 340
PANEL = 27
# The height the main window's page asks for once the welcome is done.
AFTER_WELCOME_HEIGHT = 640


def outer_box(wid):
    """The window as the X server holds it on the screen, frame and all: the
    box of its top-level ancestor (the window manager's frame window, or the
    window itself), (x, y, width, height)."""
    window = int(wid)
    for _ in range(8):
        tree = subprocess.run(["xwininfo", "-children", "-id", str(window)], capture_output=True,
                              text=True, timeout=10).stdout
        parent = re.search(r"Parent window id: (0x[0-9a-f]+)(.*)", tree)
        if not parent or "(the root window)" in parent.group(2):
            break
        window = int(parent.group(1), 16)
    info = subprocess.run(["xwininfo", "-id", str(window)], capture_output=True, text=True,
                          timeout=10).stdout
    found = [re.search(rf"{key}:\s+(-?\d+)", info) for key in
             ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height")]
    return tuple(int(m.group(1)) for m in found) if all(found) else None


def widest_window(program):
    """The program's widest shown window, the main window: its id, or None."""
    shown = visible_windows(program.pid)
    return max(shown, key=lambda wid: shown[wid][2], default=None)


def inside_work_area(case, what, program):
    """Checks the whole main window, frame included, lies in the work area
    once it stands still."""
    area = work_area()
    wid = widest_window(program)
    box = wait_until_still(lambda: outer_box(wid), 5, still=4) if wid else None
    inside = area and box and (area[0] <= box[0] and area[1] <= box[1] and
                               box[0] + box[2] <= area[0] + area[2] and
                               box[1] + box[3] <= area[1] + area[3])
    return check(f"[{case}] {what}: the whole window, frame included, lies in the work area",
                 inside, {"window": box, "work area": area,
                          "page": program.script("return [innerWidth, innerHeight]")})

# The page's controls, and the Overview's question beside its button, whose
# box reaches past the page's width (cut by the window's edge), as text.
CONTROLS_OUTSIDE = """
const width = document.documentElement.clientWidth, height = innerHeight;
const outside = [];
for (const e of document.querySelectorAll('button, a, [role=tab], [role=link], input, select, .ask')) {
  const r = e.getBoundingClientRect();
  if (r.width === 0 || r.height === 0 || getComputedStyle(e).visibility === 'hidden') continue;
  if (r.left < -0.5 || r.right > width + 0.5) {
    outside.push(`${(e.textContent || e.getAttribute('aria-label') || e.tagName).trim().slice(0, 40)}`
                 + ` ${Math.round(r.left)}..${Math.round(r.right)} of ${width}`);
  }
}
return {outside, width, height, scrollWidth: document.documentElement.scrollWidth};
"""


def popover_of(program, main_wid):
    """The popover's window (id, geometry): the program's shown window that is
    not the main window."""
    for wid, geometry in visible_windows(program.pid).items():
        if wid != main_wid:
            return wid, geometry
    return None


# A click on a tray icon near the screen's right edge: the popover stands
# against the edge, placed by its width.
EDGE_CLICK_X = 1270


def popover_keeps_its_width(case, program, zoom, times=5, click_x=1000):
    """Opens the popover `times` times from the tray: the popover keeps its
    width, 340 page pixels. Its (width, x, y) at each opening, once it
    stands still."""
    main = wait_until_still(lambda: max(visible_windows(program.pid).items(),
                                        key=lambda kv: kv[1][2], default=None), 10)
    main_wid = main[0] if main else None
    if main_wid:
        xdotool("windowmove", "--sync", main_wid, "0", "200")
    name, path = wait_for(program.item, 20) or (None, None)
    if not check(f"[{case}] the tray item is registered", name):
        return []
    openings = []
    for _ in range(times):
        program.watcher.call(name, path, ITEM, "Activate", GLib.Variant("(ii)", (click_x, 24)))
        shown = wait_for(lambda: popover_of(program, main_wid), 10)
        # The page draws and fits the window's height: its size once it stands still.
        shown = wait_until_still(lambda: popover_of(program, main_wid), 5, still=4) or shown
        openings.append((shown[1][2], shown[1][0], shown[1][1]) if shown else None)
        program.watcher.call(name, path, ITEM, "Activate", GLib.Variant("(ii)", (click_x, 24)))
        wait_for(lambda: not popover_of(program, main_wid), 5)
    expected = round(POPOVER_PAGE_WIDTH * zoom)
    opened = "once" if times == 1 else f"{times} times"
    check(f"[{case}] the popover opened {opened} keeps its width, {expected} pixels",
          all(o is not None and abs(o[0] - expected) <= 2 for o in openings), openings)
    return openings


def controls_inside(case, program):
    looked = program.overview()
    check(f"[{case}] the Overview is shown", looked)
    found = program.script(CONTROLS_OUTSIDE)
    program.shot(f"overview-{case}")
    check(f"[{case}] the main window's controls are inside it", found and not found["outside"],
          found)
    check(f"[{case}] the main window's page is no wider than the window",
          found and found["scrollWidth"] <= found["width"], found)


# The welcome's buttons whose box is not wholly inside the page's view once
# brought into it (a step taller than the screen has room for scrolls).
BUTTONS_CUT = """
const cut = [];
for (const e of document.querySelectorAll('button')) {
  e.scrollIntoView({block: 'nearest', inline: 'nearest'});
  const r = e.getBoundingClientRect();
  if (r.width === 0 || r.height === 0) continue;
  if (r.left < -1 || r.top < -1 || r.right > innerWidth + 1 || r.bottom > innerHeight + 1) {
    cut.push(`${e.textContent.trim().slice(0, 40)} ${Math.round(r.bottom)} of ${innerHeight}`);
  }
}
return {cut, width: innerWidth, height: innerHeight};
"""


def run_welcome(case, watcher, env, zoom, change=None):
    """The welcome fits the main window's height to its step: the window keeps
    its width, 920 page pixels, as far as the screen has room, lies inside the
    work area, and the step's buttons can be brought inside it. change:
    (settings daemon, its new Xft/DPI), told once the welcome is drawn."""
    home = Home(f"text-{case}")
    program = Program(home, watcher, f"text-{case}", wrap=("env", *env), connect=False)
    try:
        def main_window():
            return max(visible_windows(program.pid).values(), key=lambda g: g[2], default=None)

        # The size the window is first shown at, caught as soon as it shows.
        first = wait_for(main_window, 20, step=0.02)
        program.connect()
        check(f"[{case}] WebDriver reaches the pages", program.ready)
        wait_for(lambda: program.has("button"), 20)
        main = wait_until_still(main_window, 10, still=5)
        check(f"[{case}] the welcome's window is shown at the height its page asks for",
              first and main and first[3] == main[3], {"first": first, "then": main})
        expected = round(920 * zoom)
        # The window's frame adds a few pixels around the page.
        if expected + 12 <= work_area()[2]:
            check(f"[{case}] the welcome's window keeps its width, {expected} pixels and its frame",
                  main and expected <= main[2] <= expected + 12, main)
        inside_work_area(case, "the welcome", program)
        found = program.script(BUTTONS_CUT)
        check(f"[{case}] the welcome's buttons can be brought inside its window", found and not found["cut"],
              found)
        if change:
            daemon, dpi = change
            before = program.script("return innerWidth")
            daemon.change(dpi)
            check(f"[{case}] the welcome takes the new text size while the program runs",
                  wait_for(lambda: program.script("return innerWidth") != before, 10),
                  (before, program.script("return innerWidth")))
            inside_work_area(case, f"the welcome at Xft/DPI {dpi}", program)
            found = program.script(BUTTONS_CUT)
            check(f"[{case}] at Xft/DPI {dpi} the welcome's buttons can be brought inside its window",
                  found and not found["cut"], found)
    finally:
        program.stop()
        home.remove()


def main_window_fits(case, program):
    """The main window as shown, then, moved down the screen, asked for the
    height the welcome leaves it at: inside the work area both times (moved
    back up as far as it must), and its page's buttons can be brought inside
    it."""
    inside_work_area(case, "the main window", program)
    xdotool("windowmove", "--sync", widest_window(program), "0", "200")
    asked = program.call("window:set_size", {"width": program.script("return innerWidth"),
                                             "height": AFTER_WELCOME_HEIGHT})
    check(f"[{case}] the main window's page asks for {AFTER_WELCOME_HEIGHT} page pixels",
          asked and asked.get("ok"), asked)
    inside_work_area(case, f"the main window asked for {AFTER_WELCOME_HEIGHT}", program)
    found = program.script(BUTTONS_CUT)
    check(f"[{case}] the main window's buttons can be brought inside it", found and not found["cut"], found)


def run_case(case, watcher, env, zoom, main_window=True, change=None, edge=None):
    """change: (settings daemon, its new Xft/DPI, the zoom before), told once
    the pages are drawn and the popover was opened; zoom is then the new one.
    edge: a dict that takes the popover's openings under a click by the
    screen's edge, or holds those of a program started at the same text
    size, which these must equal."""
    home = Home(f"text-{case}", welcomed=True)
    program = Program(home, watcher, f"text-{case}", wrap=("env", *env))
    try:
        check(f"[{case}] WebDriver reaches the pages", program.ready)
        if change:
            daemon, dpi, zoom_before = change
            program.overview()
            main_window_fits(case, program)
            # The popover's page has drawn at the text size before.
            popover_keeps_its_width(f"{case}, before", program, zoom_before, times=1, click_x=EDGE_CLICK_X)
            before = program.script("return innerWidth")
            daemon.change(dpi)
            # WebKit zooms by the text size: the same window holds fewer page pixels.
            check(f"[{case}] the pages take the new text size while the program runs",
                  wait_for(lambda: program.script("return innerWidth") != before, 10),
                  (before, program.script("return innerWidth")))
            # The hidden popover's page draws again when the view changes, as
            # it does when a look ends: it measures its window at the width it
            # had before the change, and fits the window's height to its
            # content then.
            looks = query(home.db, "SELECT COUNT(*) FROM scans")[0][0]
            asked = program.call("scan_now")
            check(f"[{case}] a look asked for while the popover is hidden ends",
                  asked and asked.get("ok") and
                  wait_for(lambda: query(home.db, "SELECT COUNT(*) FROM scans")[0][0] > looks and
                           program.looked(), 60, 0.3), (asked, program.view()))
            case = f"{case}, changed"
        if program.ready and main_window:
            controls_inside(case, program)
            main_window_fits(case, program)
        popover_keeps_its_width(case, program, zoom)
        if edge is not None:
            openings = popover_keeps_its_width(f"{case}, by the screen's edge", program, zoom,
                                               click_x=EDGE_CLICK_X)
            if "fresh" not in edge:
                edge["fresh"] = openings[0] if openings else None
            else:
                check(f"[{case}] by the screen's edge the popover stands where, and is as wide as, in a "
                      f"program started at this text size, at every opening: {edge['fresh']}",
                      edge["fresh"] and openings and all(o == edge["fresh"] for o in openings),
                      {"fresh start": edge["fresh"], "after the change": openings})
    finally:
        program.stop()
        home.remove()


class SettingsDaemon:
    """xsettingsd on the road's display: it tells every GTK program the
    desktop's font resolution over XSETTINGS, as GNOME's settings daemon does."""

    def __init__(self, dpi):
        self.conf = os.path.join(OUT, "xsettingsd.conf")
        self.set(dpi)
        self.proc = start(["xsettingsd", "-c", self.conf], "xsettingsd.log")
        # Serving once it owns the display's settings selection.
        self.ready = wait_for(lambda: "Took ownership of selection" in read_log("xsettingsd.log"), 5)

    def set(self, dpi):
        with open(self.conf, "w") as f:
            f.write(f"Xft/DPI {int(dpi * 1024)}\n")

    def change(self, dpi):
        self.set(dpi)
        self.proc.send_signal(signal.SIGHUP)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(5)


def main():
    watcher, _, loop = desktop_session()
    # A panel across the top of the screen, as a desktop has: the windows
    # fit the work area below it.
    start(["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_panel.py"),
           str(PANEL)], "panel.log")
    area = wait_for(lambda: (lambda a: a if a and a[1] == PANEL else None)(work_area()), 10)
    check(f"a {PANEL} px panel leaves a work area below it", area, (work_area(), read_log("panel.log")))
    try:
        run_welcome("welcome 1.25", watcher, ("GDK_DPI_SCALE=1.25",), 1.25)
        run_welcome("welcome 2", watcher, ("GDK_DPI_SCALE=2",), 2)
        run_case("text 1.25", watcher, ("GDK_DPI_SCALE=1.25",), 1.25)
        run_case("text 2", watcher, ("GDK_DPI_SCALE=2",), 2)
        # A 1280x800 screen is 640x400 at twice the scale: too small for the
        # main window, so only the popover is looked at.
        # The X server counts device pixels: twice GTK's.
        run_case("GDK_SCALE 2", watcher, ("GDK_SCALE=2",), 2, main_window=False)
        daemon = SettingsDaemon(120)
        try:
            if check("[Xft DPI 120] the settings daemon serves the display", daemon.ready,
                     read_log("xsettingsd.log")):
                run_welcome("Xft DPI 120", watcher, (), 1.25, change=(daemon, 144))
                daemon.change(144)
                run_welcome("Xft DPI 144", watcher, (), 1.5)
                edge = {}
                run_case("Xft DPI 144", watcher, (), 1.5, edge=edge)
                daemon.change(120)
                run_case("Xft DPI 120 then 144", watcher, (), 1.5, change=(daemon, 144, 1.25), edge=edge)
        finally:
            daemon.stop()
    finally:
        loop.quit()


finish(main)
