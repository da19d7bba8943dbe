#!/usr/bin/python3
"""Quick clicks and keys alone, in the real program, through the X server.

On a welcomed home (a package cache, two idle projects' build output and 17
older history entries), one program: the Privacy sheet's last line and
History's oldest entry are brought into view by keys alone (the road reads
the scroll position and the element's box); a double-click on "Continue
with …", its clicks 100, 250 and 450 ms apart, leaves the user on the files
step with nothing removed and no look started (the files, the database's
history and the Trash counted before and after); so does a slow one, its
second click 700 ms later on "Clean up", which stands under "Continue with
…" and waits out a full second (and the desktop's double-click time), drawn
inactive meanwhile; at 1.1 s the second click cleans exactly when the files
step has been shown that long (the page's own clock, read by the road); else
a single click on "Clean up" once the step has been seen cleans. By keys:
the Privacy sheet's End, Home and Space scroll its text while the sheet
itself has the focus, as it opens; Return on "Look again" leaves the focus on
the status the look leaves ("last look just now"), said by a polite live
region. The popover opened from the tray, by Tab and by Shift+Tab, shows the
focus on a control after every press and goes round its controls (read in
its pictures: its page is not WebDriver's).

On a fresh home under a 27 px panel, a second program: the welcome's first
step fits its window with room under "Continue"; a double-click on
"Continue" (the same three paces) shows step 2 and neither starts a look nor
asks for access; by keys, a folder's "Allow" and the notifications' "Turn on"
hand the focus to what replaced them, the "Allow" buttons are named after
their folders; a double-click on "Take the first look" starts one look and
removes nothing.

On a third fresh home, whose desktop sets a double-click time of 1.3 s: the
page holds that time, and "Open Permission Window" looks inactive until it
has passed since its step appeared; by keys, that button, then "Allow" in
that window, hands the focus to "Full Disk Access is on" once the page sees
the grant, and a polite live region says it."""
import os
import sqlite3
import subprocess
import time

from e2elib import check, finish, read_log, start, wait_for, wait_until_still, window_of_width, xdotool
from fixture_home import (ITEM_BYTES, Home, Program, allocate, answer_permission_window, backdate, desktop_session, events,
                          skipped_for_room, write)
from road_keyboard import Keys, close_sheets, counts, focused, show, step, work_area

GAPS = (100, 250, 450)
# A slow hand's second click: past the desktop's double-click time, inside the guard's second.
SLOW_GAP = 700
# Past the guard's second, when the step came at once.
LATE_GAP = 1100
# The road's reading of the page's clock against the X server's clicks: closer to the guard's
# end than this, either outcome is right.
CLOCK_SLACK_MS = 30
FDA_DOUBLE_CLICK_MS = 1300
POPOVER_PRESSES = 16
OLD_ENTRIES = 17
MORE_PROJECTS = 5


def more_projects(home):
    """Idle Rust projects beside the home's own, so the files step of the
    review is as tall as its pick step."""
    for n in range(MORE_PROJECTS):
        project = os.path.join(home.root, f"Projects/tool{n}")
        write(os.path.join(project, "Cargo.toml"), f'[package]\nname = "tool{n}"\nversion = "0.1.0"\n')
        write(os.path.join(project, "src/main.rs"), "fn main() {}\n")
        allocate(os.path.join(project, f"target/debug/tool{n}"), ITEM_BYTES)
        home.items[f"tool{n}"] = os.path.join(project, "target")
    backdate(os.path.join(home.root, "Projects"), 40)


def seed_history(home):
    """History entries of the last weeks, in the program's own table, the
    oldest named "Oldest entry"."""
    db = sqlite3.connect(home.db)
    db.execute("CREATE TABLE IF NOT EXISTS events (at INTEGER NOT NULL, kind TEXT NOT NULL, "
               "label TEXT NOT NULL, detail TEXT NOT NULL, bytes INTEGER NOT NULL)")
    now = int(time.time())
    db.executemany("INSERT INTO events VALUES (?, 'grew', ?, 'a folder grew', ?)", [
        (now - day * 86400 - 3600, "Oldest entry" if day == OLD_ENTRIES else f"Entry {day}", 300_000_000)
        for day in range(1, OLD_ENTRIES + 1)])
    db.commit()
    db.close()


def centre(p, selector, text):
    return p.script(
        "const e = [...document.querySelectorAll(arguments[0])]"
        "  .find((x) => x.textContent.trim().startsWith(arguments[1]) && !x.disabled);"
        "if (!e) return null; const r = e.getBoundingClientRect();"
        "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];", selector, text)


def clicks(p, keys, selector, text, count=2, gap=150):
    """`count` clicks of the left button, `gap` ms apart, through the X server at
    the middle of the element; False when it is not there."""
    at, wid = centre(p, selector, text), keys.window()
    if not at or not wid:
        return False
    xdotool("mousemove", "--window", wid, str(at[0]), str(at[1]))
    time.sleep(0.2)
    xdotool("click", "--repeat", str(count), "--delay", str(gap), "1")
    return True


def looks(p):
    v = p.view() or {}
    return (v.get("scannedAt"), bool(v.get("scanning")))


IN_VIEW = """
const box = document.querySelector(arguments[0]);
const all = document.querySelectorAll(arguments[1]);
const e = all[all.length - 1];
if (!box || !e) return null;
const b = box.getBoundingClientRect(), r = e.getBoundingClientRect();
return {scrollTop: Math.round(box.scrollTop), inView: r.top >= b.top - 1 && r.bottom <= b.bottom + 1,
        text: e.textContent.trim().slice(0, 40), box: [Math.round(b.top), Math.round(b.bottom)],
        at: [Math.round(r.top), Math.round(r.bottom)]};
"""


def brought_into_view(p, keys, label, box, last, key_names):
    """Tab into the region, then the keys: whether the last element is in the
    scroll box's view afterwards, with what the road read."""
    region = keys.tab_to(lambda d: d["role"] == "region", limit=8)
    check(f"{label}: Tab reaches a named scroll region", region and region["name"], show(focused(p)))
    before = p.script(IN_VIEW, box, last)
    check(f"{label}: the last entry starts out of view", before and not before["inView"], before)
    keys.press(*key_names, pause=0.25)
    after = wait_for(lambda: (lambda s: s if s and s["inView"] else None)(p.script(IN_VIEW, box, last)), 3)
    check(f"{label}: {' '.join(key_names)} bring the last entry into view", after,
          (before, p.script(IN_VIEW, box, last)))
    keys.press("Home", pause=0.25)
    top = p.script(IN_VIEW, box, last)
    check(f"{label}: Home goes back to the top", top and top["scrollTop"] == 0, top)


def privacy_by_keys(p, keys):
    keys.focus_window()
    p.menu("Privacy…")
    wait_for(lambda: p.has(".sheet[aria-label='Privacy']"), 5)
    # As it opens, the focus is on the sheet itself: its keys scroll the text without a Tab.
    sheet = focused(p)
    check("Privacy: the sheet itself has the focus as it opens",
          sheet and sheet["where"] == "sheet:Privacy" and sheet["role"] == "dialog", show(sheet))
    before = p.script(IN_VIEW, ".sheet .set", ".privacy p")
    check("Privacy: the last line starts out of view", before and not before["inView"], before)
    for names in (["End"], ["space", "space", "space"]):
        keys.press(*names, pause=0.25)
        shown = wait_for(lambda: (lambda s: s if s and s["inView"] else None)(
            p.script(IN_VIEW, ".sheet .set", ".privacy p")), 2)
        check(f"Privacy: {' '.join(names)} with the focus on the sheet bring the last line into view",
              shown and focused(p)["role"] == "dialog", (p.script(IN_VIEW, ".sheet .set", ".privacy p"),
                                                          show(focused(p))))
        keys.press("Home", pause=0.25)
        top = p.script(IN_VIEW, ".sheet .set", ".privacy p")
        check(f"Privacy: Home on the sheet goes back to the top (after {names[0]})",
              top and top["scrollTop"] == 0, top)
    brought_into_view(p, keys, "Privacy", ".sheet .set", ".privacy p", ["End"])
    keys.press("space", "space", "space", pause=0.25)
    shown = p.script(IN_VIEW, ".sheet .set", ".privacy p")
    check("Privacy: Space pages down to the closing line", shown and shown["inView"], shown)
    close_sheets(p, keys)


def history_by_keys(p, keys):
    keys.focus_window()
    p.tab("History")
    wait_for(lambda: p.has(".feed .ev"), 5)
    brought_into_view(p, keys, "History", ".body", ".feed .ev", ["End"])
    keys.press("Next", "Next", "Next", "Next", "Next", pause=0.25)
    shown = p.script(IN_VIEW, ".body", ".feed .ev")
    check("History: PageDown reaches the oldest entry", shown and shown["inView"] and
          shown["text"].startswith("Oldest entry"), shown)
    p.tab("Overview")


# Whether "Look again" was ever disabled (a look ran that the page saw), kept by the page.
WATCH_LOOK = """
const b = document.querySelector("button[aria-label='Look again']");
window.__roadLookDisabled = false;
new MutationObserver(() => { if (b.disabled) window.__roadLookDisabled = true; })
  .observe(b, {attributes: true, attributeFilter: ['disabled']});
return !!b;
"""


def look_again_by_keys(p, keys):
    """Return on "Look again": the button is disabled while the look runs, and
    the focus goes on to the status, which the look leaves saying "last look
    just now"; never to the page's body, where the keys reach nothing."""
    keys.focus_window()
    before = (p.view() or {}).get("scannedAt")
    button = keys.tab_to(lambda d: d["name"] == "Look again")
    check("Tab reaches \"Look again\"", button and p.script(WATCH_LOOK), show(focused(p)))
    keys.press("Return", pause=0.3)
    ended = wait_for(lambda: (lambda v: v and not v.get("scanning") and v.get("scannedAt") != before)(p.view()),
                     60, step=0.3)
    drawn = wait_for(lambda: not p.script("return document.querySelector(\"button[aria-label='Look again']\").disabled")
                     and (p.text(".tbr .status") or "").startswith("last look"), 10)
    ran = p.script("return window.__roadLookDisabled")
    desc = wait_for(lambda: (lambda d: d if d["where"] != "body" else None)(focused(p)), 2) or focused(p)
    wanted = "last look" if ran else "Look again"
    check("after Return on \"Look again\" and its look, the focus is on what the look left in its place",
          ended and drawn and desc["where"] == "toolbar" and desc["name"].startswith(wanted),
          (ran, show(desc), p.text(".tbr .status")))
    check("and a polite live region says the look finished", not ran or p.script(
        "return [...document.querySelectorAll('[aria-live=polite]')].some((e) => e.textContent.startsWith('Look finished'))"))


# What the road reads of the page's own clock: each click as the page received it (time, count,
# what it landed on, and how that looked: aria-disabled and opacity) and each step of the review
# as it appeared.
TRACE = """
if (!window.__roadTrace) {
  window.__roadTrace = {clicks: [], steps: []};
  document.addEventListener('click', (e) => {
    const b = e.target.closest ? e.target.closest('button') : null;
    window.__roadTrace.clicks.push([Date.now(), e.detail, (b || e.target).textContent.trim().slice(0, 24),
                                    b && b.getAttribute('aria-disabled'), b && getComputedStyle(b).opacity]);
  }, true);
  new MutationObserver(() => {
    const s = document.querySelector('.sheet.review');
    const now = s ? s.dataset.step : null;
    const seen = window.__roadTrace.steps;
    if (!seen.length || seen[seen.length - 1][1] !== now) seen.push([Date.now(), now]);
  }).observe(document.body, {subtree: true, childList: true, attributes: true, attributeFilter: ['data-step']});
}
window.__roadTrace.clicks = [];
window.__roadTrace.steps = [];
"""


def guard_ms(p):
    """How long the page holds a button that cannot be undone: a second, or
    the desktop's double-click time as the shell told it when longer."""
    told = p.script("return getComputedStyle(document.documentElement).getPropertyValue('--qv-double-click-ms');")
    try:
        return max(1000, float(told))
    except (TypeError, ValueError):
        return 1000


def second_click(p):
    """The second click as the page received it, and how long the files step
    had been shown then (ms); Nones when either is missing."""
    trace = p.script("return window.__roadTrace;") or {}
    clicks, steps = trace.get("clicks") or [], trace.get("steps") or []
    files = next((at for at, name in steps if name == "files"), None)
    if len(clicks) < 2 or files is None:
        return None, None
    return clicks[1], clicks[1][0] - files


def review_double_clicks(p, keys, home):
    # A window low enough that both steps fill the sheet's whole height: "Clean up" is drawn
    # where "Continue with …" was, as on a plan of a dozen items.
    wid = keys.window()
    xdotool("windowsize", "--sync", wid, "920", "460")
    time.sleep(0.5)
    for gap in GAPS + (SLOW_GAP,):
        close_sheets(p, keys)
        p.click(".tile[data-tile=ready] button", "Review and approve")
        if not wait_for(lambda: step(p) == "pick", 10):
            check(f"the review opens ({gap} ms)", False, p.text("#root"))
            continue
        time.sleep(0.8)
        before, look = counts(home), looks(p)
        under = centre(p, ".sheet .apbar button", "Continue with")
        p.script(TRACE)
        clicked = clicks(p, keys, ".sheet .apbar button", "Continue with", gap=gap)
        time.sleep(2.5)
        if gap == GAPS[0]:
            print("the second click's place holds:", p.script(
                "const e = document.elementFromPoint(arguments[0], arguments[1]);"
                "return e ? e.textContent.trim().slice(0, 30) : null;", *under), flush=True)
        check(f"a double-click {gap} ms apart on \"Continue with …\" leaves the user on the files step",
              clicked and step(p) == "files", (clicked, step(p)))
        after = counts(home)
        check(f"and nothing was removed ({gap} ms): files, history and the Trash as before",
              after == before, (before, after))
        check(f"and no look was started ({gap} ms)", looks(p) == look, (look, looks(p)))
        if gap == SLOW_GAP:
            landed, shown = second_click(p)
            check(f"the second click {gap} ms later landed on \"Clean up\" as a single click, "
                  "the files step shown less than the guard's second",
                  landed and landed[1] == 1 and landed[2].startswith("Clean up") and shown < guard_ms(p),
                  (landed, shown))
            check("and \"Clean up\" looked inactive as it landed: aria-disabled, faded",
                  landed and landed[3] == "true" and float(landed[4]) < 1, landed)


def late_second_click(p, keys, home):
    """The second click 1.1 s after the first on "Continue with …": it cleans
    exactly when the files step had been shown the guard's time by then. True
    when it cleaned."""
    close_sheets(p, keys)
    p.click(".tile[data-tile=ready] button", "Review and approve")
    if not check("the review opens (the late second click)", wait_for(lambda: step(p) == "pick", 10)):
        return False
    time.sleep(0.8)
    before = counts(home)
    sent = p.texts(".sheet .trow.item .tn, .sheet .tool .lbl")
    p.script(TRACE)
    clicks(p, keys, ".sheet .apbar button", "Continue with", gap=LATE_GAP)
    landed, shown = wait_for(lambda: (lambda r: r if r[0] else None)(second_click(p)), 3) or (None, None)
    guard = guard_ms(p)
    due = shown is not None and shown >= guard
    cleaned = bool(wait_for(lambda: step(p) == "done" or counts(home) != before, 5 if due else 1.5))
    check(f"a second click {LATE_GAP} ms after \"Continue with …\" on \"Clean up\" cleans exactly when the "
          f"files step had been shown {guard:.0f} ms", landed and landed[2].startswith("Clean up") and
          (cleaned == due or abs(shown - guard) <= CLOCK_SLACK_MS), (landed, shown, cleaned, sent))
    if cleaned:
        cleans_all(p, keys, home, "the late second click", sent)
    else:
        close_sheets(p, keys)
    return cleaned


def cleans_all(p, keys, home, label, sent):
    check(f"{label} cleans every item",
          wait_for(lambda: step(p) == "done", 10) and
          wait_for(lambda: len(events(home.db, "cleared")) == len(home.items), 60, step=0.3) and
          not any(os.path.exists(x) for x in home.items.values()),
          (step(p), sent, events(home.db, "cleared")))
    close_sheets(p, keys)


def single_click_cleans(p, keys, home):
    close_sheets(p, keys)
    p.click(".tile[data-tile=ready] button", "Review and approve")
    wait_for(lambda: step(p) == "pick", 10)
    time.sleep(0.8)
    clicks(p, keys, ".sheet .apbar button", "Continue with", count=1)
    wait_for(lambda: step(p) == "files", 5)
    # A user who reads the files step first.
    time.sleep(1.0)
    sent = p.texts(".sheet .trow.item .tn, .sheet .tool .lbl")
    clicks(p, keys, ".sheet .apbar button", "Clean up", count=1)
    cleans_all(p, keys, home, "a single click on \"Clean up\" after the files step was seen", sent)


def controls_picture(wid):
    """The window's pixels below its top half, as the screen shows them: the
    popover's controls are there, and not the free space, which the disk's
    other writers move from one moment to the next."""
    whole = subprocess.run(["import", "-window", str(wid), "png:-"], capture_output=True, timeout=20)
    if whole.returncode != 0 or not whole.stdout:
        return None
    lower = subprocess.run(["convert", "png:-", "-gravity", "south", "-crop", "100%x50%+0+0", "+repage",
                            "-depth", "8", "rgb:-"], input=whole.stdout, capture_output=True, timeout=20)
    return lower.stdout if lower.returncode == 0 and lower.stdout else None


def alike(a, b):
    """Two pictures show the same focus: a ring moved is hundreds of pixels;
    a few dozen may differ as a glyph is drawn again."""
    if a is None or b is None or len(a) != len(b):
        return False
    changed = sum(1 for i in range(0, len(a), 3) if a[i:i + 3] != b[i:i + 3])
    return changed < 150


def popover_by_keys(p, keys):
    """The popover's page is not driven by WebDriver: where the focus is shows
    in its pictures. Before any key nothing in it shows the focus; each Tab
    (or Shift+Tab) after that must show it somewhere, and the pictures come
    round, the controls in turn."""
    shown = p.popover()
    if not check("the tray icon opens the popover", shown):
        return
    wid = shown[0]
    xdotool("mousemove", "1279", "799")
    xdotool("windowactivate", "--sync", wid)
    xdotool("windowfocus", "--sync", wid)
    wait_until_still(lambda: window_of_width(p.pid, 340), 5, still=4)
    time.sleep(0.5)
    blank = controls_picture(wid)
    for key in ("Tab", "shift+Tab"):
        seen = []
        for _ in range(POPOVER_PRESSES):
            xdotool("key", "--clearmodifiers", key)
            time.sleep(0.3)
            seen.append(controls_picture(wid))
        round_ = next((n for n in range(2, POPOVER_PRESSES // 2 + 1)
                       if all(alike(seen[i], seen[i + n]) for i in range(len(seen) - n))), None)
        distinct = round_ and not any(alike(seen[i], seen[j]) for i in range(round_) for j in range(i + 1, round_))
        blank_at = [i for i, shown_now in enumerate(seen) if alike(shown_now, blank)]
        check(f"the popover by {key}: every press shows the focus on a control, and they come round",
              blank and None not in seen and not blank_at and round_ and distinct,
              {"stops": round_, "blank at": blank_at})
    xdotool("key", "Escape")
    wait_for(lambda: not window_of_width(p.pid, 340), 5)


def welcomed_road(watcher):
    home = Home("pointer", welcomed=True)
    more_projects(home)
    seed_history(home)
    p = Program(home, watcher, "quorvane-welcomed")
    try:
        if not (p.ready and p.overview()):
            check("the program reaches the Overview", False, p.text("#root") if p.ready else "no WebDriver")
            return
        keys = Keys(p)
        for section in (privacy_by_keys, history_by_keys, look_again_by_keys, popover_by_keys):
            try:
                section(p, keys)
            except Exception as error:  # noqa: BLE001 - one failed check, then the next section
                check(f"{section.__name__} runs to its end", False, repr(error)[:300])
        keys.focus_window()
        review_double_clicks(p, keys, home)
        # The late second click cleans when the step had been shown its second; else one click does.
        if not late_second_click(p, keys, home):
            single_click_cleans(p, keys, home)
        xdotool("windowsize", "--sync", keys.window(), "920", "640")
    finally:
        p.stop()


def agree(p):
    """The welcome's first step agreed to, once."""
    if p.script("return document.querySelector('.wnav .cb').getAttribute('aria-checked')") != "true":
        p.click(".wnav .checkrow", "I agree")


def welcome_double_clicks(p, keys, home):
    """Step 1 to step 2 by double-clicks, then back, at each pace."""
    full = counts(home)
    for gap in GAPS:
        keys.focus_window()
        agree(p)
        time.sleep(0.8)
        clicked = clicks(p, keys, ".wnav .btn", "Continue", gap=gap)
        shown = wait_for(lambda: p.text(".welcome h2"), 10)
        time.sleep(2.0)
        v = p.view() or {}
        areas = {a["key"]: a["state"] for a in (v.get("access") or {}).get("areas", [])}
        check(f"[welcome] a double-click {gap} ms apart on \"Continue\" shows step 2",
              clicked and shown and p.has(".welcome h2"), (clicked, p.text(".welcome")))
        check(f"[welcome] and starts no look, asks for no access, removes nothing ({gap} ms)",
              not v.get("welcomed") and not v.get("scanning") and counts(home) == full and
              "allowed" not in areas.values() and not p.has(".granted"),
              (v.get("welcomed"), v.get("scanning"), counts(home), areas))
        p.click(".wnav .btn", "Back")
        wait_for(lambda: p.has(".welcome h1"), 5)


def hand_over(p, keys):
    """Folder by folder: the Allow buttons' names, and the focus after "Allow"
    and after "Turn on"."""
    p.click(".way", "Folder by folder")
    p.click(".wnav .btn.pri", "Continue")
    wait_for(lambda: p.text(".welcome h2") == "Choose the folders to review", 10)
    names = p.script("return [...document.querySelectorAll('.arow')].map((r) => "
                     "[r.querySelector('.t').textContent, (r.querySelector('button') || {}).textContent,"
                     " r.querySelector('button') && r.querySelector('button').getAttribute('aria-label')]);")
    allow = [n for n in names if n[1] == "Allow"]
    check("[welcome] each \"Allow\" is named after its folder", allow and all(
        label == f"Allow {title}" for title, _, label in allow), names)
    # Past the guard that keeps a key pressed as the step appeared off its buttons.
    time.sleep(1.0)
    keys.focus_window()
    first = allow[0][0] if allow else ""
    button = keys.tab_to(lambda d: d["name"] in (f"Allow {first}", "Allow") and d["tag"] == "button")
    key = p.script("const r = document.activeElement.closest('.arow'); return r ? r.dataset.key : null;")
    keys.press("Return", pause=0.3)
    row = f'.arow[data-key="{key}"]'
    replaced = wait_for(lambda: p.text(f"{row} .state") == "Allowed", 10)
    desc = wait_for(lambda: (lambda d: d if d["where"] != "body" else None)(focused(p)), 2) or focused(p)
    check("[welcome] after \"Allow\" the focus is on \"Allowed\" in the same row",
          button and replaced and desc["name"] == "Allowed" and
          p.script("return !!document.activeElement.closest(arguments[0])", row), (key, show(desc)))
    check("[welcome] and a polite live region says it", p.script(
        "return [...document.querySelectorAll('[aria-live=polite]')].some((e) => e.textContent.includes('Allowed'))"))
    turn_on = keys.tab_to(lambda d: d["name"] == "Turn on")
    keys.press("Return", pause=0.3)
    replaced = wait_for(lambda: p.script(
        "return [...document.querySelectorAll('.arow .state.ok')].some((e) => e.textContent === 'On')"), 10)
    desc = wait_for(lambda: (lambda d: d if d["name"] == "On" else None)(focused(p)), 3) or focused(p)
    check("[welcome] after notifications' \"Turn on\" the focus is on \"On\"",
          turn_on and replaced and desc["name"] == "On", show(desc))


def welcome_road(watcher):
    panel = start(["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_panel.py"),
                   "27"], "panel-27.log")
    area = wait_for(lambda: (lambda a: a if a and a[1] == 27 else None)(work_area()), 10)
    home = Home("pointer-welcome")
    p = Program(home, watcher, "quorvane-welcome")
    keys = Keys(p)
    try:
        if not check("[welcome] WebKitWebDriver reaches the program", p.ready):
            return
        wait_for(lambda: p.text(".welcome h1") == "Welcome to Quorvane", 20)
        time.sleep(1)
        shown = wait_until_still(lambda: window_of_width(p.pid, 920, slack=40), 15, still=5)
        measure = ("const b = document.querySelector('.body'); const c = document.querySelector('.wnav .btn.pri');"
                   "return {scroll: b.scrollHeight - b.clientHeight, below: Math.round(innerHeight -"
                   " c.getBoundingClientRect().bottom), view: innerHeight};")
        # A loaded machine can lay the page out for the window's final size a while after the
        # window stood still.
        room = wait_for(lambda: (lambda r: r if r["scroll"] <= 0 and r["below"] >= 16 else None)(p.script(measure)),
                        10) or p.script(measure)
        check("[welcome] under a 27 px panel the first step fits its window, room under \"Continue\"",
              area and room and room["scroll"] <= 0 and room["below"] >= 16, (area, shown, room))
        welcome_double_clicks(p, keys, home)
        hand_over(p, keys)
        before = counts(home)
        time.sleep(0.8)
        clicks(p, keys, ".wnav .btn.pri", "Take the first look", gap=250)
        check("[welcome] a double-click on \"Take the first look\" starts one look and the Overview follows",
              p.overview() and len(events(home.db, "first")) <= 1, (p.text("#root"), events(home.db, "first")))
        check("[welcome] and removes nothing", counts(home) == before, (before, counts(home)))
    finally:
        p.stop()
        panel.terminate()


# When "Open Permission Window" entered the page, when it was first drawn (after the next frame,
# which a loaded machine can hold back a long time) and when it stopped looking inactive, by the
# page's clock.
WATCH_OPENER = """
window.__roadOpener = {};
const seen = () => {
  const b = [...document.querySelectorAll('button')].find((e) => e.textContent === 'Open Permission Window');
  if (!b) return;
  const o = window.__roadOpener;
  if (o.shown === undefined) {
    o.shown = Date.now();
    requestAnimationFrame(() => setTimeout(() => { o.drawn = Date.now(); }));
  }
  if (o.ready === undefined && b.getAttribute('aria-disabled') !== 'true') o.ready = Date.now();
};
new MutationObserver(seen).observe(document.body, {subtree: true, childList: true, attributes: true,
                                                    attributeFilter: ['aria-disabled']});
"""


def full_disk_access_road(watcher):
    """The permission window's grant replaces "Open Permission Window"; the
    desktop's long double-click time holds that button as long."""
    home = Home("pointer-fda")
    write(os.path.join(home.root, ".config/gtk-3.0/settings.ini"),
          f"[Settings]\ngtk-double-click-time={FDA_DOUBLE_CLICK_MS}\n")
    p = Program(home, watcher, "quorvane-fda")
    keys = Keys(p)
    try:
        if not check("[full disk access] WebKitWebDriver reaches the program", p.ready):
            return
        wait_for(lambda: p.text(".welcome h1") == "Welcome to Quorvane", 20)
        agree(p)
        told = p.script("return getComputedStyle(document.documentElement)"
                        ".getPropertyValue('--qv-double-click-ms').trim();")
        check(f"[full disk access] the page holds the desktop's double-click time, {FDA_DOUBLE_CLICK_MS} ms",
              told == str(FDA_DOUBLE_CLICK_MS), told)
        p.script(WATCH_OPENER)
        p.click(".wnav .btn.pri", "Continue")
        wait_for(lambda: p.text(".welcome h2") == "Turn on Full Disk Access", 10)
        # Past the guard that keeps a key pressed as the step appeared off its buttons.
        opener = wait_for(lambda: (lambda o: o if o and "ready" in o and "drawn" in o else None)(
            p.script("return window.__roadOpener;")), FDA_DOUBLE_CLICK_MS / 1000 + 10, step=0.05) \
            or p.script("return window.__roadOpener;")
        # Never ready before the time has passed since it entered the page; ready soon after that
        # time has passed since it was drawn.
        held = opener and "ready" in opener and "drawn" in opener and \
            (opener["ready"] - opener["shown"], opener["ready"] - opener["drawn"])
        check(f"[full disk access] \"Open Permission Window\" looks inactive for the desktop's "
              f"{FDA_DOUBLE_CLICK_MS} ms after it appears, then ready",
              held and held[0] >= FDA_DOUBLE_CLICK_MS - CLOCK_SLACK_MS and held[1] <= FDA_DOUBLE_CLICK_MS + 500,
              opener)
        keys.focus_window()
        opener = keys.tab_to(lambda d: d["name"] == "Open Permission Window" and d["tag"] == "button")
        keys.press("Return", pause=0.3)
        answered = answer_permission_window("a") is not None
        granted = wait_for(lambda: p.text(".granted .t") == "Full Disk Access is on", 10)
        desc = wait_for(lambda: (lambda d: d if d["name"] == "Full Disk Access is on" else None)(focused(p)), 3) \
            or focused(p)
        check("[full disk access] after \"Allow\" in the permission window the focus is on "
              "\"Full Disk Access is on\"", opener and answered and granted and
              desc["name"] == "Full Disk Access is on" and
              p.script("return !!document.activeElement.closest('.granted')"), (opener, answered, show(desc)))
        check("[full disk access] and a polite live region says it", p.script(
            "return [...document.querySelectorAll('[aria-live=polite]')]"
            ".some((e) => e.textContent.includes('Full Disk Access is on'))"))
    finally:
        p.stop()


def main():
    if skipped_for_room((9 + MORE_PROJECTS) * ITEM_BYTES):
        return
    watcher, _, loop = desktop_session()
    try:
        welcomed_road(watcher)
        welcome_road(watcher)
        full_disk_access_road(watcher)
    finally:
        loop.quit()
    violations = [line for name in ("quorvane-welcomed.log", "quorvane-welcome.log", "quorvane-fda.log")
                  for line in read_log(name).splitlines() if "Refused to" in line]
    check("no policy violation on the way", not violations, violations)


if __name__ == "__main__":
    finish(main)
