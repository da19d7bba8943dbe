#!/usr/bin/python3
"""The window from the keyboard alone, in the real program: every key goes
through the X server with xdotool, and the road reads where the focus went
after each one (document.activeElement through WebKitWebDriver).

On a welcomed home with a package cache and two idle projects' build output:
the review opens by keys; Tab and Shift+Tab go round inside each sheet and
never reach the toolbar; in the item menu and the More menu the arrows move,
and Tab, Shift+Tab and Escape close the menu with the focus back on its
button; Return twice on
"Continue with …" leaves the user on the files step with nothing removed (the
files, the database's history and the Trash counted before and after), and
so does a held Return; what lies behind a sheet takes neither the focus, nor
Return, nor a click; Escape gives the focus back to what opened a sheet or a
menu. The last of the review cleans by keys and checks the cleanup took what
the files step showed; the names a screen reader reads for the rows' ⋯
buttons and switches; a quick click on More shows no tool tip. In dark, the
item menu's border stands 3:1 against the sheet. On a fresh home, under a
26 px panel (fake_panel.py): the first window fits the work area; the welcome
by keys, its Privacy sheet, the mode cards as one radio group, and the focus
on each new step's heading."""
import os
import subprocess
import time

from e2elib import (check, finish, read_log, start, visible_windows, wait_for, wait_until_still,
                    window_of_width, xdotool)
from fixture_home import ITEM_BYTES, Home, Program, desktop_session, events, query, skipped_for_room, trash_list

FOCUSED = """
const e = document.activeElement;
if (!e || e === document.body || e === document.documentElement) return {where: 'body', name: 'body', tag: 'body', heading: false, role: ''};
const where = e.closest('.toolbar') ? 'toolbar'
  : e.closest('[role=menu]') ? 'menu'
  : e.closest('.sheet') ? 'sheet:' + e.closest('.sheet').getAttribute('aria-label')
  : 'page';
const by = e.getAttribute('aria-labelledby');
const named = by ? by.split(' ').map((id) => (document.getElementById(id) || {}).textContent || '').join(' ') : '';
const name = (e.getAttribute('aria-label') || named || e.textContent || '').trim().replace(/\\s+/g, ' ').slice(0, 48);
const heading = /^H[1-6]$/.test(e.tagName) || e.getAttribute('role') === 'heading';
return {where, name, tag: e.tagName.toLowerCase(), heading, role: e.getAttribute('role') || ''};
"""


def focused(p):
    return p.script(FOCUSED)


def show(desc):
    return f"{desc['where']} {desc.get('tag', '')} \"{desc['name']}\"" if desc else "nothing"


class Keys:
    """Keys to the main window through the X server."""

    def __init__(self, p):
        self.p = p

    def window(self):
        found = window_of_width(self.p.pid, 920)
        return found[0] if found else None

    def focus_window(self):
        wid = wait_for(self.window, 10)
        if wid:
            xdotool("windowactivate", "--sync", wid)
            xdotool("windowfocus", "--sync", wid)
        return wid

    def keyups(self):
        """How many keys the page has seen come up (a counter the road puts
        in the page the first time)."""
        return self.p.script(
            "if (window.__roadKeyups === undefined) { window.__roadKeyups = 0;"
            "  window.addEventListener('keyup', () => { window.__roadKeyups += 1; }, true); }"
            "return window.__roadKeyups;")

    def press(self, *names, pause=0.12):
        """Each key through the X server; the next one once the page has seen
        it come up (what it did on the way down is done by then), and a pause."""
        for name in names:
            before = self.keyups()
            xdotool("key", "--clearmodifiers", name)
            wait_for(lambda: (self.keyups() or 0) > before, 3, step=0.02)
            time.sleep(pause)

    def tab_to(self, wanted, limit=45, back=False):
        """Tab (or Shift+Tab) until the focused element satisfies wanted(desc);
        that element's description, or None."""
        for _ in range(limit):
            desc = focused(self.p)
            if desc and wanted(desc):
                return desc
            self.press("shift+Tab" if back else "Tab")
        desc = focused(self.p)
        return desc if desc and wanted(desc) else None

    def click_at(self, selector):
        """A real click through the X server at the middle of the element."""
        rect = self.p.script(
            "const e = document.querySelector(arguments[0]); if (!e) return null;"
            "const r = e.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];",
            selector)
        wid = self.window()
        if not rect or not wid:
            return False
        xdotool("mousemove", "--window", wid, str(int(rect[0])), str(int(rect[1])), "click", "1")
        time.sleep(0.3)
        return True


def stops_in(p, selector):
    """How many controls Tab can stop on inside the element."""
    return p.script(
        "const c = document.querySelector(arguments[0]); if (!c) return 0;"
        "return [...c.querySelectorAll('button, [href], input, select, textarea, [tabindex]')]"
        "  .filter((e) => !e.disabled && e.tabIndex >= 0 && !e.closest('[inert], [hidden]') &&"
        "    e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden').length;",
        selector)


def cycle(p, keys, label, inside, selector, key):
    """Presses key twice more than there are stops in the container (once
    round and on), reading the focus after every press; one check that it
    never left."""
    count = (stops_in(p, selector) or 0) + 2
    seen, outside = [], []
    for _ in range(count):
        keys.press(key)
        desc = focused(p)
        seen.append(show(desc))
        if not desc or not inside(desc):
            outside.append(show(desc))
    check(f"{label}: {key} x{count} stays inside", count > 2 and not outside, (outside[:4], seen[:8]))


def in_sheet(name):
    return lambda d: d["where"] == f"sheet:{name}"


def counts(home):
    """What a cleanup would change: the files under each item, the cleared
    events and approvals in the database, the Trash's entries."""
    files = 0
    for path in home.items.values():
        for _, _, names in os.walk(path):
            files += len(names)
    return {"files": files, "cleared": len(events(home.db, "cleared")),
            "approvals": query(home.db, "SELECT COUNT(*) FROM approvals")[0][0],
            "trash": len(trash_list(home))}


def step(p):
    return p.script("const s = document.querySelector('.sheet.review'); return s ? s.dataset.step : null;")


def close_sheets(p, keys):
    for _ in range(4):
        if not p.has(".sheet") and not p.has("[role=menu]"):
            return True
        keys.press("Escape", pause=0.3)
    return wait_for(lambda: not p.has(".sheet") and not p.has("[role=menu]"), 3)


def computed_label(p, selector, index=0):
    """The accessible name WebKit computes for the element (WebDriver's
    computed label)."""
    element = p.script("return document.querySelectorAll(arguments[0])[arguments[1]] || null;", selector, index)
    if not element:
        return None
    return p.wd.s("GET", f"/element/{element[next(iter(element))]}/computedlabel")


def pick_step(p, keys, home):
    # The review, opened by keys.
    opener = keys.tab_to(lambda d: d["name"] == "Review and approve")
    check("Tab reaches \"Review and approve\"", opener, show(focused(p)))
    keys.press("Return")
    check("Return opens the review on its pick step", wait_for(lambda: step(p) == "pick", 10))
    check("the review takes the focus", wait_for(lambda: in_sheet("Review the plan")(focused(p)), 3),
          show(focused(p)))
    review = in_sheet("Review the plan")
    cycle(p, keys, "the review's pick step", review, ".sheet.review", "Tab")
    cycle(p, keys, "the review's pick step", review, ".sheet.review", "shift+Tab")

    # What lies behind the sheet: a toolbar control given the focus from outside the keys,
    # then Return, and a click through the X server.
    scans_before = query(home.db, "SELECT COUNT(*) FROM scans")[0][0]
    # First on the sheet's heading, where Return presses nothing.
    p.script("document.querySelector('.sheet .rvh .t').focus();")
    p.script("const t = [...document.querySelectorAll('.toolbar [role=tab]')]"
             ".find((e) => e.textContent === 'History'); if (t) t.focus();")
    took = focused(p)
    keys.press("Return", pause=0.5)
    check("a toolbar tab behind the sheet takes no focus, and Return there switches nothing",
          took["where"] != "toolbar" and p.text(".seg [aria-selected=true]") == "Overview" and
          step(p) == "pick", (show(took), p.text(".seg [aria-selected=true]"), step(p)))
    keys.click_at(".toolbar button[aria-label='Look again']")
    keys.click_at(".toolbar .seg [role=tab]:nth-child(3)")
    check("a click on \"Look again\" or \"History\" behind the sheet does nothing",
          p.text(".seg [aria-selected=true]") == "Overview" and step(p) == "pick" and
          query(home.db, "SELECT COUNT(*) FROM scans")[0][0] == scans_before and
          not p.view()["scanning"], (p.text(".seg [aria-selected=true]"), step(p)))
    keys.click_at(".toolbar button[aria-label='More']")
    check("a click on \"More\" behind the sheet opens no menu", not p.has("[role=menu]"))
    keys.focus_window()


def open_review(p, keys):
    keys.tab_to(lambda d: d["name"] == "Review and approve")
    keys.press("Return")
    return wait_for(lambda: step(p) == "pick", 10)


def item_menu(p, keys, home):
    # The item menu of a row, by keys.
    open_review(p, keys)
    # The group's name button (its box bears the bare label).
    group = keys.tab_to(lambda d: d["where"].startswith("sheet") and d["name"].startswith("Idle build output ·"))
    if group:
        keys.press("Return", pause=0.4)
    dots = keys.tab_to(lambda d: d["where"].startswith("sheet") and d["name"] in ("⋯", "More") or
                       d["name"].startswith("More for "))
    check("Tab reaches an item row's ⋯ button", dots, show(focused(p)))
    names = p.script("return [...document.querySelectorAll('.sheet .sitem button.dots')]"
                     ".map((e) => e.getAttribute('aria-label'));")
    labels = p.texts(".sheet .sitem .lbl")
    check("each ⋯ button is named after its row", names and all(
        n == f"More for {lbl.strip()}" for n, lbl in zip(names, labels)), (names, labels))
    keys.press("Return", pause=0.4)
    check("Return opens the item menu with the focus on its first entry",
          wait_for(lambda: focused(p)["where"] == "menu", 3) and focused(p)["name"] == "Keep this",
          show(focused(p)))
    if p.has(".pop-menu"):
        shown = p.script("const r = document.querySelector('.pop-menu').getBoundingClientRect();"
                         "return [r.left, r.top, r.right, r.bottom, innerWidth, innerHeight];")
        check("the item menu opened by keys lies inside the window",
              shown[0] >= 0 and shown[1] >= 0 and shown[2] <= shown[4] and shown[3] <= shown[5], shown)
    keys.press("Down", pause=0.2)
    check("Down moves to the next entry", focused(p)["name"] == "Show in Folder", show(focused(p)))
    keys.press("Tab", pause=0.3)
    check("Tab closes the item menu and gives the focus back to its ⋯ button",
          not p.has(".pop-menu") and focused(p)["name"] == (dots or {}).get("name"),
          (p.has(".pop-menu"), show(focused(p))))
    keys.press("Return", pause=0.4)
    keys.press("shift+Tab", pause=0.3)
    check("Shift+Tab closes it too, focus on its button",
          not p.has(".pop-menu") and focused(p)["name"] == (dots or {}).get("name"),
          (p.has(".pop-menu"), show(focused(p))))
    keys.press("Return", pause=0.4)
    keys.press("Escape", pause=0.3)
    check("Escape closes only the item menu, focus on its button",
          not p.has(".pop-menu") and step(p) == "pick" and focused(p)["name"] == (dots or {}).get("name"),
          (p.has(".pop-menu"), step(p), show(focused(p))))
    # "Keep this" by keys takes the row and its button away: the focus stays in the sheet.
    kept = p.script("const b = document.activeElement; const r = b && b.closest('.sitem');"
                    "return r ? r.dataset.id : null;")
    keys.press("Return", pause=0.4)
    keys.press("Return", pause=0.4)
    check("Return on \"Keep this\" keeps the row's item, the focus staying in the sheet",
          kept and wait_for(lambda: not p.has(f'.sitem[data-id="{kept}"]'), 10) and
          wait_for(lambda: focused(p)["where"] == "sheet:Review the plan", 3), (kept, show(focused(p))))
    switches = p.script("return [...document.querySelectorAll('.sheet .grp .sw')]"
                        ".map((e) => [e.closest('.group').querySelector('button.nm').firstChild.textContent.trim(),"
                        " e.getAttribute('aria-label')]);")
    check("each \"Clean automatically\" switch is named after its group", switches and all(
        label == f"Clean {name.lower()} automatically" for name, label in switches), switches)


def continue_twice(p, keys, home):
    # Return twice on "Continue with …", 150 ms apart: the files step, and nothing gone.
    open_review(p, keys)
    review = in_sheet("Review the plan")
    before = counts(home)
    cont = keys.tab_to(lambda d: d["name"].startswith("Continue with"))
    check("Tab reaches \"Continue with …\"", cont, show(focused(p)))
    xdotool("key", "--clearmodifiers", "--delay", "150", "Return", "Return")
    time.sleep(3)
    check("Return twice on \"Continue with …\" leaves the user on the files step",
          step(p) == "files", step(p))
    after = counts(home)
    check("and nothing was removed: files, history and the Trash as before", after == before,
          (before, after))
    desc = focused(p)
    check("the focus is on the files step's heading, not on a button",
          desc["heading"] and desc["where"].startswith("sheet"), show(desc))
    check("the files step has no default button: Return now presses nothing",
          (keys.press("Return", pause=1.0) or True) and step(p) == "files" and counts(home) == before,
          (step(p), counts(home)))

    # Back, then Return held down on "Continue with …" for a second.
    keys.tab_to(lambda d: d["name"] == "Back")
    keys.press("Return", pause=0.5)
    keys.tab_to(lambda d: d["name"].startswith("Continue with"))
    xdotool("keydown", "Return")
    time.sleep(1.2)
    xdotool("keyup", "Return")
    time.sleep(2)
    check("a held Return on \"Continue with …\" stops on the files step, nothing removed",
          step(p) == "files" and counts(home) == before, (step(p), counts(home)))
    cycle(p, keys, "the review's files step", review, ".sheet.review", "Tab")
    cycle(p, keys, "the review's files step", review, ".sheet.review", "shift+Tab")

    # Escape from the review: the focus goes back to "Review and approve".
    close_sheets(p, keys)
    check("Escape closes the review and gives the focus back to \"Review and approve\"",
          not p.has(".sheet") and focused(p)["name"] == "Review and approve", show(focused(p)))

    # The same click on "History" that did nothing behind the sheet works without it.
    keys.click_at(".toolbar .seg [role=tab]:nth-child(3)")
    check("without a sheet the same click on \"History\" switches the tab",
          wait_for(lambda: p.text(".seg [aria-selected=true]") == "History", 3),
          p.text(".seg [aria-selected=true]"))
    keys.click_at(".toolbar .seg [role=tab]:nth-child(1)")
    keys.focus_window()


def tip_shown(p):
    return p.script("const b = document.querySelector(\"button[aria-label='More']\");"
                    "return getComputedStyle(b, '::after').visibility === 'visible';")


def more_menu(p, keys, home):
    # The More button's tool tip: shown after a hover, never after a quick click, by the desktop
    # (a window of the program's own) or by the page.
    alone = set(visible_windows(p.pid))
    rect = p.script("const r = document.querySelector(\"button[aria-label='More']\").getBoundingClientRect();"
                    "return [r.left + r.width / 2, r.top + r.height / 2];")
    wid = keys.window()
    xdotool("mousemove", "--window", wid, str(int(rect[0])), str(int(rect[1])))
    check("a hover on More shows its tool tip", wait_for(lambda: tip_shown(p), 3))
    xdotool("mousemove", "--window", wid, "300", "300")
    time.sleep(0.5)
    xdotool("mousemove", "--window", wid, str(int(rect[0])), str(int(rect[1])), "click", "1")
    time.sleep(1.5)
    check("a quick click on More opens its menu with no tool tip, the desktop's or the page's, for 1.5 s",
          p.has(".menu[role=menu]") and not tip_shown(p) and set(visible_windows(p.pid)) == alone,
          (p.has(".menu[role=menu]"), tip_shown(p), visible_windows(p.pid), alone))
    keys.press("Escape", pause=0.3)
    xdotool("mousemove", "--window", wid, "300", "300")
    keys.focus_window()
    # The More menu, by keys.
    more = keys.tab_to(lambda d: d["where"] == "toolbar" and d["name"] == "More")
    check("Tab reaches the toolbar's More button", more, show(focused(p)))
    keys.press("Return", pause=0.4)
    check("Return opens the More menu on its first entry",
          wait_for(lambda: focused(p)["where"] == "menu", 3) and focused(p)["name"] == "Export a report…",
          show(focused(p)))
    check("no tooltip while its menu is open: the More button has no title",
          p.script("return document.querySelector(\"button[aria-label='More']\").getAttribute('title')") is None)
    keys.press("Down", "Down", pause=0.2)
    check("Down moves through the entries", focused(p)["name"] == "Privacy…", show(focused(p)))
    keys.press("Up", "Up", "Up", pause=0.2)
    check("Up goes round to the last entry", focused(p)["name"] == "Quit Quorvane", show(focused(p)))
    keys.press("Tab", pause=0.3)
    check("Tab past \"Quit Quorvane\" closes the menu, focus on More",
          not p.has("[role=menu]") and focused(p)["name"] == "More", (p.has("[role=menu]"), show(focused(p))))
    keys.press("Return", pause=0.4)
    keys.press("shift+Tab", pause=0.3)
    check("Shift+Tab closes it, focus on More",
          not p.has("[role=menu]") and focused(p)["name"] == "More", (p.has("[role=menu]"), show(focused(p))))
    keys.press("Return", pause=0.4)
    keys.press("Escape", pause=0.3)
    check("Escape closes it, focus on More",
          not p.has("[role=menu]") and focused(p)["name"] == "More", (p.has("[role=menu]"), show(focused(p))))

    # Settings and Privacy from the More menu: their cycles, and Escape back to More.
    for entry, name in (("Settings…", "Settings"), ("Privacy…", "Privacy")):
        keys.press("Return", pause=0.4)
        for _ in range(6):
            if focused(p)["name"] == entry:
                break
            keys.press("Down", pause=0.15)
        keys.press("Return", pause=0.5)
        opened = wait_for(lambda n=name: p.has(f".sheet[aria-label='{n}']"), 5)
        check(f"the More menu's \"{entry}\" opens the {name} sheet by keys", opened, show(focused(p)))
        if opened:
            cycle(p, keys, f"the {name} sheet", in_sheet(name), f".sheet[aria-label='{name}']", "Tab")
            cycle(p, keys, f"the {name} sheet", in_sheet(name), f".sheet[aria-label='{name}']", "shift+Tab")
        keys.press("Escape", pause=0.4)
        check(f"Escape closes the {name} sheet and gives the focus back to More",
              not p.has(".sheet") and focused(p)["name"] == "More", show(focused(p)))


def clean_by_keys(p, keys, home):
    # Clean up by keys: the step "done" takes the focus on its heading, "Done" leaves it on the Overview.
    open_review(p, keys)
    keys.tab_to(lambda d: d["name"].startswith("Continue with"))
    keys.press("Return", pause=0.6)
    keys.tab_to(lambda d: d["name"].startswith("Clean up"))
    # As a person does: Return once the button no longer looks inactive (its second after the step).
    wait_for(lambda: p.script("return document.activeElement.getAttribute('aria-disabled') !== 'true'"), 5, step=0.05)
    shown = p.script("return [...document.querySelectorAll('.sheet .trow')].length") and sorted(
        i["id"] for g in p.view()["ready"]["groups"] for i in g["items"])
    keys.press("Return")
    check("Return on \"Clean up\" starts the cleanup; the focus is on the progress heading",
          wait_for(lambda: step(p) == "done", 10) and wait_for(lambda: focused(p)["heading"], 3),
          (step(p), show(focused(p))))
    check("the cleanup ends", wait_for(lambda: p.text(".sheet .apbar .btn.pri") == "Done", 60, 0.3),
          p.text(".sheet .apbar"))
    keys.tab_to(lambda d: d["name"] == "Done" and d["tag"] == "button")
    keys.press("Return", pause=0.6)
    desc = focused(p)
    check("\"Done\" closes the review with the focus on the Overview, not lost to the page",
          not p.has(".sheet") and desc["where"] == "page", show(desc))
    check("the cleanup took the items the files step showed, and no other",
          shown and len(events(home.db, "cleared")) == len(shown) and
          not any(os.path.exists(x) for x in shown) and
          all(os.path.exists(x) for x in home.items.values() if x not in shown),
          (shown, events(home.db, "cleared")))


class Review:
    """A program on a welcomed home for the review's sections. A section that
    leaves the program gone or the home cleaned (as the program did before it
    kept its keys in check) hands the next one a new program on a new home, so
    every section's checks are made."""

    def __init__(self, watcher):
        self.watcher, self.p, self.home, self.started, self.full = watcher, None, None, 0, None

    def fresh(self, pristine):
        p = self.p
        if p and (p.app.poll() is not None or (pristine and counts(self.home) != self.full)):
            p.stop()
            self.p = p = None
        if p is None:
            self.started += 1
            self.home = Home("keys", welcomed=True)
            self.p = p = Program(self.home, self.watcher, f"quorvane-{self.started}")
            if not (p.ready and p.overview()):
                check("the program reaches the Overview", False, p.text("#root") if p.ready else "no WebDriver")
                return None
            self.full = counts(self.home)
        keys = Keys(p)
        keys.focus_window()
        close_sheets(p, keys)
        if p.text(".seg [aria-selected=true]") != "Overview":
            p.tab("Overview")
        return keys

    def run(self, section, pristine=True):
        keys = self.fresh(pristine)
        if keys is None:
            return
        try:
            section(self.p, keys, self.home)
        except Exception as error:  # noqa: BLE001 - one failed check, then the next section
            check(f"{section.__name__} runs to its end", False, repr(error)[:300])

    def stop(self):
        if self.p:
            self.p.stop()


def review_road(watcher):
    review = Review(watcher)
    try:
        for section in (pick_step, item_menu, continue_twice, more_menu):
            review.run(section)
        review.run(clean_by_keys)
    finally:
        review.stop()


def dark_road(watcher):
    """The item menu's border against the sheet, in dark."""
    home = Home("keys-dark", welcomed=True)
    p = Program(home, watcher, "quorvane-dark", dark=True)
    try:
        if not (p.ready and p.overview()):
            check("[dark] the program reaches the Overview", False, p.text("#root"))
            return
        check("[dark] the pages are dark", p.dark_pages())
        p.click(".tile[data-tile=ready] button", "Review and approve")
        wait_for(lambda: p.has(".sheet[data-step=pick]"), 10)
        p.click(".sheet .grp button.nm", "Idle build output")
        wait_for(lambda: p.click(".sheet .sitem button.dots"), 5)
        ratio = wait_for(lambda: p.script(
            "const m = document.querySelector('[role=menu]'); if (!m) return null;"
            "const s = document.querySelector('.sheet');"
            "const rgb = (c) => (c.match(/[\\d.]+/g) || []).slice(0, 3).map(Number);"
            "const lum = ([r, g, b]) => [r, g, b].map((v) => { v /= 255;"
            "  return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; })"
            "  .reduce((a, v, i) => a + v * [0.2126, 0.7152, 0.0722][i], 0);"
            "const cm = getComputedStyle(m);"
            "const line = cm.borderTopWidth !== '0px' && cm.borderTopStyle !== 'none' ? cm.borderTopColor"
            "  : ((cm.boxShadow.match(/rgba?\\([^)]*\\)/g) || []).pop() || cm.backgroundColor);"
            "const a = lum(rgb(line)), b = lum(rgb(getComputedStyle(s).backgroundColor));"
            "return [Math.round(((Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05)) * 100) / 100, line,"
            "  getComputedStyle(s).backgroundColor];"), 5)
        check("[dark] the item menu's border stands at least 3:1 against the sheet",
              ratio and ratio[0] >= 3, ratio)
    finally:
        p.stop()


def work_area():
    """The window manager's work area of the first desktop: (x, y, width, height)."""
    out = subprocess.run(["xprop", "-root", "_NET_WORKAREA"], capture_output=True, text=True).stdout
    return tuple(int(v) for v in out.split("=", 1)[1].split(",")[:4]) if "=" in out else None


def welcome_road(watcher):
    # A 26 px panel across the top of the 800 px screen, as a desktop has.
    panel = start(["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_panel.py"),
                   "26"], "panel.log")
    area = wait_for(lambda: (lambda a: a if a and a[1] == 26 else None)(work_area()), 10)
    check("[welcome] a 26 px panel leaves a work area below it", area, (work_area(), read_log("panel.log")))
    home = Home("keys-welcome")
    p = Program(home, watcher, "quorvane-welcome")
    keys = Keys(p)
    try:
        if not check("[welcome] WebKitWebDriver reaches the program", p.ready):
            return
        check("[welcome] the welcome shows", wait_for(lambda: p.text(".welcome h1") == "Welcome to Quorvane", 20),
              p.text("#root"))
        # The long first step asks for more height than the screen has: the whole window, its
        # frame included, stays within the work area.
        time.sleep(1)
        shown = wait_until_still(lambda: window_of_width(p.pid, 920, slack=40), 5, still=5)
        fits = area and shown and (shown[1][1] >= area[1] and shown[1][1] + shown[1][3] <= area[1] + area[3])
        check("[welcome] the first window fits the work area under the panel", fits,
              (shown, area, p.script("return [innerWidth, innerHeight]")))
        keys.focus_window()
        link = keys.tab_to(lambda d: d["name"] == "View what Quorvane reads and keeps")
        check("[welcome] Tab reaches the Privacy link", link, show(focused(p)))
        keys.press("Return", pause=0.5)
        check("[welcome] Return opens the Privacy sheet with the focus in it",
              wait_for(lambda: in_sheet("Privacy")(focused(p)), 3), show(focused(p)))
        cycle(p, keys, "[welcome] the Privacy sheet", in_sheet("Privacy"), ".sheet[aria-label='Privacy']", "Tab")
        cycle(p, keys, "[welcome] the Privacy sheet", in_sheet("Privacy"), ".sheet[aria-label='Privacy']",
              "shift+Tab")
        keys.press("Escape", pause=0.4)
        check("[welcome] Escape closes it and gives the focus back to the link",
              not p.has(".sheet") and focused(p)["name"] == "View what Quorvane reads and keeps", show(focused(p)))

        # The mode cards: one stop for Tab, the arrows move the choice.
        card = keys.tab_to(lambda d: d["role"] == "radio")
        check("[welcome] Tab reaches the chosen mode card",
              card and card["name"].startswith("Full Disk Access"), show(focused(p)))
        keys.press("Down", pause=0.3)
        check("[welcome] Down chooses the next card and moves the focus to it",
              p.text(".way.on .t") == "Basic mode" and focused(p)["name"].startswith("Basic mode"),
              (p.text(".way.on .t"), show(focused(p))))
        keys.press("Up", "Up", pause=0.3)
        check("[welcome] Up twice goes back to the first card, Folder by folder",
              p.text(".way.on .t") == "Folder by folder" and focused(p)["name"].startswith("Folder by folder"),
              (p.text(".way.on .t"), show(focused(p))))
        keys.press("Tab", pause=0.3)
        check("[welcome] Tab leaves the group in one step",
              focused(p)["role"] != "radio", show(focused(p)))
        stops = p.script("return [...document.querySelectorAll('.way')].map((e) => e.tabIndex);")
        check("[welcome] only the chosen card is a Tab stop", sorted(stops) == [-1, -1, 0], stops)
        check("[welcome] the \"I agree\" box is named by its text",
              computed_label(p, ".wnav .cb") == "I agree", computed_label(p, ".wnav .cb"))
        names = [computed_label(p, ".ways [role=radio]", i) for i in range(3)]
        check("[welcome] the mode cards are named by their titles",
              names == ["Folder by folder", "Full Disk Access", "Basic mode"], names)

        # The agreement and Continue, by keys: the focus goes to step 2's heading.
        box = keys.tab_to(lambda d: d["role"] == "checkbox")
        keys.press("space", pause=0.3)
        check("[welcome] Space on the box agrees", box and p.script(
            "return document.querySelector('.wnav .cb').getAttribute('aria-checked')") == "true")
        keys.tab_to(lambda d: d["name"] == "Continue")
        xdotool("key", "--clearmodifiers", "--delay", "150", "Return", "Return")
        check("[welcome] Return on Continue shows step 2",
              wait_for(lambda: p.text(".welcome h2") == "Choose the folders to review", 10), p.text(".welcome"))
        time.sleep(1)
        desc = focused(p)
        check("[welcome] the focus is on step 2's heading", desc["heading"] and desc["name"] ==
              "Choose the folders to review", show(desc))
        check("[welcome] the second Return pressed nothing on step 2: no first look started",
              p.text(".welcome h2") == "Choose the folders to review" and not p.view()["welcomed"] and
              not p.view()["scanning"], (p.text(".welcome h2"), p.view()["welcomed"]))
        keys.tab_to(lambda d: d["name"] == "Take the first look")
        keys.press("Return")
        check("[welcome] \"Take the first look\" puts the focus on the new screen's heading",
              wait_for(lambda: focused(p)["heading"], 10), show(focused(p)))
        check("[welcome] and the Overview follows", p.overview(), p.text("#root"))
        check("[welcome] the focus is not lost to the page when the Overview replaces the first look",
              wait_for(lambda: focused(p)["where"] != "body", 5), show(focused(p)))
    finally:
        p.stop()
        panel.terminate()


def main():
    if skipped_for_room(6 * ITEM_BYTES):
        return
    watcher, _, loop = desktop_session()
    try:
        review_road(watcher)
        dark_road(watcher)
        welcome_road(watcher)
    finally:
        loop.quit()


if __name__ == "__main__":
    finish(main)
