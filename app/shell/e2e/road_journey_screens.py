#!/usr/bin/python3
"""Every screen a new user meets, pictured in the light and the dark theme for
a person to look at (light/ and dark/ in the road's folder): the welcome's
two steps, the Privacy sheet, the first look, the Overview, the Map, History,
the review's two steps, the Settings sheet, the More menu, the popover and
the permission window. Each screen is reached by the user's own clicks; the
checks say each was reached and that the pages follow the desktop's theme, and
look at what only the real web view shows: the display face drawn in the dial's
figure, the History chart's width and the space in its axis label, and the
permission window held over the main window."""
import json
import os
import sqlite3
import subprocess
import time

from e2elib import OUT, check, finish, wait_for, window_of_width, xdotool
from fixture_home import (ITEM_BYTES, Home, Program, answer_permission_window, desktop_session,
                          skipped_for_room)


# The dial's figure: its computed family, whether the shipped face has loaded,
# and its drawn width beside the same text measured in the face and in the
# generic serif (which the face must differ from for the comparison to tell).
FIGURE_FONT = """
const el = document.querySelector('.dialsvg text');
if (!el) return null;
const style = getComputedStyle(el);
const face = [...document.fonts].find((f) => f.family.replace(/["']/g, '') === 'Bodoni Moda');
const pen = document.createElement('canvas').getContext('2d');
pen.font = `${style.fontSize} "Bodoni Moda"`;
const inFace = pen.measureText(el.textContent).width;
pen.font = `${style.fontSize} serif`;
const inSerif = pen.measureText(el.textContent).width;
return JSON.stringify({family: style.fontFamily, status: face ? face.status : null,
                       drawn: el.getComputedTextLength(), inFace, inSerif});
"""

# The History chart against its card, and the blank of its first axis label.
CHART_LAYOUT = """
const card = document.querySelector('.chart');
const line = document.querySelector('.chart polyline');
const label = document.querySelector('.chart .axis span');
if (!card || !line || !label) return null;
const style = getComputedStyle(card);
const inner = card.getBoundingClientRect().width - parseFloat(style.paddingLeft)
  - parseFloat(style.paddingRight);
const text = label.firstChild;
const blank = document.createRange();
blank.setStart(text, text.data.indexOf(' '));
blank.setEnd(text, text.data.indexOf(' ') + 1);
return JSON.stringify({inner, line: line.getBoundingClientRect().width, label: text.data,
                       blank: blank.getBoundingClientRect().width,
                       size: parseFloat(getComputedStyle(label).fontSize)});
"""


def face_drawn(figure):
    # The drawn length and the canvas's measure of the same face differ by a
    # pixel or so (hinting, and the figure's digits change with the disk's free
    # space): the drawing counts as the face when it lies far nearer the face's
    # width than the fallback serif's, and the two widths are told apart.
    if not (figure and figure["family"].startswith('"Bodoni Moda"') and
            figure["status"] == "loaded"):
        return False
    to_face = abs(figure["drawn"] - figure["inFace"])
    to_serif = abs(figure["drawn"] - figure["inSerif"])
    return (abs(figure["inFace"] - figure["inSerif"]) > 2 and
            to_face <= max(1.5, 0.02 * figure["inFace"]) and to_face * 4 < to_serif)


def chart_fills_card(chart):
    return bool(chart and chart["line"] >= chart["inner"] - 3 and " " in chart["label"] and
                chart["blank"] >= 0.2 * chart["size"])


def transient_for(wid):
    """The window a window is held over (WM_TRANSIENT_FOR), or None."""
    out = subprocess.run(["xprop", "-id", str(wid), "WM_TRANSIENT_FOR"], capture_output=True,
                         text=True, timeout=10).stdout
    return int(out.rsplit("#", 1)[1].strip(), 16) if "#" in out else None


def seed_free_space(home, days=12):
    """A free-space snapshot a day for the last `days` days, so the History
    chart has a line to draw on the first day of the road."""
    os.makedirs(home.data, mode=0o700, exist_ok=True)
    db = sqlite3.connect(home.db)
    db.execute("CREATE TABLE IF NOT EXISTS snapshots "
               "(at INTEGER PRIMARY KEY, free INTEGER NOT NULL, total INTEGER NOT NULL)")
    now = int(time.time())
    db.executemany("INSERT OR REPLACE INTO snapshots VALUES (?, ?, ?)",
                   [(now - day * 86400 - 600, (120 + day % 4) * 10**9, 500 * 10**9)
                    for day in range(days, 0, -1)])
    db.commit()
    db.close()


def screens(dark, watcher):
    home = Home("screens-" + ("dark" if dark else "light"))
    seed_free_space(home)
    p = Program(home, watcher, "quorvane-" + ("dark" if dark else "light"), dark=dark)
    t = p.theme
    reached = []

    def at(name, ok):
        if ok:
            p.shot(name)
            reached.append(name)
        return ok

    try:
        if not check(f"[{t}] WebKitWebDriver reaches the program", p.ready):
            return
        check(f"[{t}] the pages follow the theme", p.dark_pages() == dark, p.dark_pages())
        at("welcome-1", wait_for(lambda: p.text(".welcome h1") == "Welcome to Quorvane", 20))
        p.click("button.link.inline", "View what Quorvane reads and keeps")
        at("privacy", wait_for(lambda: p.has(".privacy .mono"), 10))
        p.click(".sheet .btn.pri", "Done")
        wait_for(lambda: not p.has(".sheet"), 5)
        p.click(".way", "Folder by folder")
        p.click(".wnav .checkrow", "I agree")
        p.click(".wnav .btn.pri", "Continue")
        at("welcome-2-folders", wait_for(lambda: p.has(".arow"), 10))
        p.click(".wnav .btn.pri", "Take the first look")
        at("first-look", wait_for(lambda: p.text(".empty .disp") == "Taking a first look" or
                                  p.has(".tile[data-tile=ready]"), 20))
        at("overview", p.overview())
        figure = json.loads(p.script(FIGURE_FONT) or "null")
        check(f"[{t}] the dial's figure is drawn in the shipped display face", face_drawn(figure),
              figure)
        p.tab("Map")
        at("map", wait_for(lambda: p.has(".maptab"), 10))
        p.tab("History")
        at("history", wait_for(lambda: p.has(".history"), 10))
        chart = json.loads(p.script(CHART_LAYOUT) or "null")
        check(f"[{t}] the History chart fills its card; its first label has its blank",
              chart_fills_card(chart), chart)
        p.tab("Overview")
        p.click(".tile[data-tile=ready] button", "Review and approve")
        at("review-pick", wait_for(lambda: p.has(".sheet[data-step=pick]"), 10))
        p.click(".sheet .apbar button", "Continue with")
        at("review-files", wait_for(lambda: p.has(".sheet[data-step=files]"), 10))
        p.click(".sheet .apbar button", "Back")
        wait_for(lambda: p.has(".sheet[data-step=pick]"), 5)
        p.click(".sheet .apbar button.btn:not(.pri)")
        wait_for(lambda: not p.has(".sheet"), 5)
        p.click("button[aria-label='More']")
        at("more-menu", wait_for(lambda: p.has("[role=menu]"), 5))
        p.click("[role=menuitem]", "Settings")
        at("settings", wait_for(lambda: p.has('.sw[aria-label="Open at login"]'), 10))
        p.click(".sheet .btn", "Open Permission Window")
        asked = wait_for(lambda: xdotool("search", "--onlyvisible", "--name",
                                         "^Full Disk Access$").split(), 10)
        main = window_of_width(p.pid, 920)
        check(f"[{t}] the permission window is held over the main window",
              bool(asked and main and transient_for(asked[0]) == int(main[0])),
              (asked, main, asked and transient_for(asked[0])))
        if answer_permission_window("a", f"{t}/permission-window"):
            reached.append("permission-window")
        p.click(".sheet .btn.pri", "Done")
        if p.popover("popover"):
            reached.append("popover")
        want = ["welcome-1", "privacy", "welcome-2-folders", "first-look", "overview", "map",
                "history", "review-pick", "review-files", "more-menu", "settings",
                "permission-window", "popover"]
        check(f"[{t}] every screen is reached and pictured",
              reached == want and all(os.path.isfile(os.path.join(OUT, t, n + ".png"))
                                      for n in want),
              sorted(set(want) - set(reached)))
    finally:
        p.stop()
        home.remove()


def main():
    if skipped_for_room(3 * ITEM_BYTES):
        return
    watcher, _, loop = desktop_session()
    for dark in (False, True):
        screens(dark, watcher)
    loop.quit()


finish(main)
