#!/usr/bin/python3
"""The desktop's text size: WebKit zooms the pages by it (GDK_DPI_SCALE, or
Xft/DPI from a settings daemon as GNOME's "Large Text" sets it), and the
windows follow. The popover opened five times from the tray keeps its width,
340 page pixels; the main window holds the Overview's controls inside it,
and the welcome, which fits the window's height to each step, keeps its
width. At GDK_SCALE=2 the popover keeps its width too (GTK doubles window
and page alike). A text size the settings daemon changes while the program
runs is followed the same way."""
import os
import signal

from gi.repository import GLib

from e2elib import OUT, check, finish, read_log, start, visible_windows, wait_for, wait_until_still, xdotool
from fixture_home import Home, Program, desktop_session

ITEM = "org.kde.StatusNotifierItem"
POPOVER_PAGE_WIDTH = 340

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


def popover_keeps_its_width(case, program, zoom):
    main = wait_until_still(lambda: max(visible_windows(program.pid).items(),
                                        key=lambda kv: kv[1][2], default=None), 10)
    main_wid = main[0] if main else None
    if main_wid:
        xdotool("windowmove", "--sync", main_wid, "0", "200")
    name, path = wait_for(program.item, 20) or (None, None)
    if not check(f"[{case}] the tray item is registered", name):
        return
    widths = []
    for _ in range(5):
        program.watcher.call(name, path, ITEM, "Activate", GLib.Variant("(ii)", (1000, 24)))
        shown = wait_for(lambda: popover_of(program, main_wid), 10)
        # The page draws and fits the window's height: its size once it stands still.
        shown = wait_until_still(lambda: popover_of(program, main_wid), 5, still=4) or shown
        widths.append(shown[1][2] if shown else None)
        program.watcher.call(name, path, ITEM, "Activate", GLib.Variant("(ii)", (1000, 24)))
        wait_for(lambda: not popover_of(program, main_wid), 5)
    expected = round(POPOVER_PAGE_WIDTH * zoom)
    check(f"[{case}] the popover opened five times keeps its width, {expected} pixels",
          all(w is not None and abs(w - expected) <= 2 for w in widths), widths)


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


def run_welcome(case, watcher, env, zoom):
    """The welcome fits the main window's height to its step: the window keeps
    its width, 920 page pixels, and the step's buttons can be brought inside
    it."""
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
        check(f"[{case}] the welcome's window keeps its width, {expected} pixels and its frame",
              main and expected <= main[2] <= expected + 12, main)
        found = program.script(BUTTONS_CUT)
        check(f"[{case}] the welcome's buttons can be brought inside its window", found and not found["cut"],
              found)
    finally:
        program.stop()
        home.remove()


def run_case(case, watcher, env, zoom, main_window=True, change=None):
    """change: (settings daemon, its new Xft/DPI), told once the pages are
    drawn; zoom is then the new one."""
    home = Home(f"text-{case}", welcomed=True)
    program = Program(home, watcher, f"text-{case}", wrap=("env", *env))
    try:
        check(f"[{case}] WebDriver reaches the pages", program.ready)
        if change:
            daemon, dpi = change
            program.overview()
            before = program.script("return innerWidth")
            daemon.change(dpi)
            # WebKit zooms by the text size: the same window holds fewer page pixels.
            check(f"[{case}] the pages take the new text size while the program runs",
                  wait_for(lambda: program.script("return innerWidth") != before, 10),
                  (before, program.script("return innerWidth")))
        if program.ready and main_window:
            controls_inside(case, program)
        popover_keeps_its_width(case, program, zoom)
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
    try:
        run_welcome("welcome 1.25", watcher, ("GDK_DPI_SCALE=1.25",), 1.25)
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
                run_welcome("Xft DPI 120", watcher, (), 1.25)
                run_case("Xft DPI 120", watcher, (), 1.25)
                run_case("Xft DPI 120 then 144", watcher, (), 1.5, change=(daemon, 144))
        finally:
            daemon.stop()
    finally:
        loop.quit()


finish(main)
