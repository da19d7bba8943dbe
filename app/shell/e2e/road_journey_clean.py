#!/usr/bin/python3
"""Review and clean as a user does, on a welcomed home with a package cache
and two idle projects' build output: the review opens from the Overview, one
project is kept from its item menu, the other cleaned with the cache; the
sheet is closed while the cleanup runs and the Overview and History come back
to it. The kept project is let go again from the Map's kept list, its kind
set to clean automatically (a "Look again" records the dry run in History),
and it is cleaned from the popover's Review. From outside the program: the
cache left the disk, both build outputs are in the Trash as trash-cli sees
them, trash-restore brings one back whole, the database is sound and the
staging folder empty."""
import os

from e2elib import OUT, check, finish, wait_for, window_of_width, xdotool
from fixture_home import (ITEM_BYTES, Home, Program, desktop_session, events, outside_checks, query,
                          skipped_for_room)


def view_ids(p, lane="ready"):
    v = p.view()
    return sorted(item["id"] for g in v[lane]["groups"] for item in g["items"]) if v else None


def scans(home):
    return query(home.db, "SELECT COUNT(*) FROM scans")[0][0]


def look_again(p, home, before):
    """True once a look after `before` stored looks has ended; presses
    "Look again" while none has started."""
    if scans(home) > before:
        return p.looked()
    p.click("button[aria-label='Look again']")
    return False


def cleared_year(p):
    v = p.view()
    return int(v["clearedYear"]) if v else None


def review_pick(p, shot=None):
    """The review's first step is open."""
    ok = wait_for(lambda: p.has(".sheet[data-step=pick]"), 10)
    if ok and shot:
        p.shot(shot)
    return ok


def open_group(p, label):
    if p.script("const b = [...document.querySelectorAll('.sheet .grp button.nm')]"
                ".find((e) => e.textContent.startsWith(arguments[0]));"
                "return b ? b.getAttribute('aria-expanded') : null;", label) == "false":
        p.click(".sheet .grp button.nm", label)


def clean_through(p, name):
    """From the pick step: Continue, then Clean up; True once the progress shows."""
    p.click(".sheet .apbar button", "Continue with")
    if not wait_for(lambda: p.has(".sheet[data-step=files]"), 10):
        return False
    p.shot(f"{name}-files")
    p.click(".sheet .apbar button", "Clean up")
    return wait_for(lambda: p.has(".sheet[data-step=done]"), 20, step=0.02)


def main():
    if skipped_for_room(3 * ITEM_BYTES):
        return
    watcher, _, loop = desktop_session()
    home = Home("clean", welcomed=True)
    p = Program(home, watcher, "quorvane")
    try:
        if not check("WebKitWebDriver reaches the program", p.ready):
            return
        if not check("the first look ends on the Overview", p.overview(), p.text("#root")):
            return
        every = sorted(home.items.values())
        check("all three items are ready to clear", view_ids(p) == every, view_ids(p))
        check("nothing is cleared yet this year", cleared_year(p) == 0, cleared_year(p))
        p.shot("overview")
        p.tab("History")
        check("History's \"Cleared this year\" starts at nothing",
              wait_for(lambda: p.text(".history .mini .v") == "0 KB" or
                       p.texts(".history .mini .k")[0] == "Cleared this year", 5),
              p.texts(".history .mini"))
        before_text = p.texts(".history .mini .v")
        p.shot("history-before")
        p.tab("Overview")

        # The review from the Overview; the site's node_modules is kept from its menu.
        check("\"Review and approve\" opens the review",
              p.click(".tile[data-tile=ready] button", "Review and approve") and review_pick(p, "review-pick"))
        open_group(p, "Idle build output")
        site = home.items["site"]
        check("the build output group lists both projects",
              wait_for(lambda: p.has(f'.sitem[data-id="{site}"]'), 5), p.texts(".sheet .sitem .lbl"))
        p.click(f'.sitem[data-id="{site}"] button.dots')
        check("the item's menu keeps it", wait_for(lambda: p.click("[role=menuitem]", "Keep this"), 5)
              and wait_for(lambda: site not in view_ids(p), 10), view_ids(p))
        check("the kept project leaves the plan and the sheet",
              wait_for(lambda: not p.has(f'.sitem[data-id="{site}"]'), 10))

        # Clean the rest and close the sheet while it runs.
        # Closed at once: "Close" while the cleanup still runs (on a fast
        # disk it may already read "Done").
        check("\"Clean up\" starts the cleanup", clean_through(p, "review"))
        bar = p.text(".sheet .apbar .btn.pri")
        p.click(".sheet .apbar .btn.pri")
        check(f"the sheet closes from the progress (its button read \"{bar}\")",
              wait_for(lambda: not p.has(".sheet"), 5), p.text(".sheet"))
        check("the cleanup finishes with the sheet closed: the plan is down to nothing",
              wait_for(lambda: view_ids(p) == [], 30), view_ids(p))
        freed = wait_for(lambda: (lambda c: c if c and c >= 2 * ITEM_BYTES else None)(cleared_year(p)), 20)
        check("\"Cleared this year\" grew by the two items", freed, cleared_year(p))
        cleared = events(home.db, "cleared")
        check("History records both cleanups", len(cleared) == 2, cleared)
        p.tab("History")
        check("the History tab shows the figures and the cleared events",
              wait_for(lambda: p.texts(".history .mini .v") != before_text and
                       sum(1 for t in p.texts(".history .ev .amt") if t.startswith("+")) >= 2, 10),
              (p.texts(".history .mini .v"), p.texts(".history .ev")))
        p.shot("history-after")

        # The Map's kept list lets the project go again.
        p.tab("Map")
        p.click(".maptab .seg button", "Kept")
        check("the Map lists the kept project", wait_for(lambda: p.has(f'.r[data-id="{site}"]'), 10),
              p.text(".maptab"))
        p.shot("map-kept")
        p.click(f'.r[data-id="{site}"] button', "Stop keeping")
        check("\"Stop keeping\" puts it back in the plan",
              wait_for(lambda: view_ids(p) == [site], 10), view_ids(p))
        p.tab("Overview")

        # Its kind cleans automatically: the next look records what it would have done.
        p.click(".tile[data-tile=ready] button", "Review and approve")
        review_pick(p)
        switch = '.group[data-group="ready:build-output"] .sw[role=switch]'
        check("the build output group offers to clean automatically", wait_for(lambda: p.has(switch), 5),
              p.text(".sheet"))
        p.click(switch)
        check("the switch turns on", wait_for(lambda: p.script(
            "return document.querySelector(arguments[0]).getAttribute('aria-checked')", switch) == "true",
            10))
        p.shot("review-auto")
        p.click(".sheet .apbar button.btn:not(.pri)")
        wait_for(lambda: not p.has(".sheet"), 5)
        before = scans(home)
        wait_for(lambda: p.click("button[aria-label='Look again']"), 10)
        check("\"Look again\" takes a new look",
              wait_for(lambda: scans(home) > before and p.looked(), 60, 0.3))
        dry = events(home.db, "dryrun")
        check("the look records a dry run for the project and removes nothing",
              len(dry) == 1 and dry[0][1] >= ITEM_BYTES, dry)
        check("the dry run left the project on disk", os.path.isdir(site))
        # Pressed again until a look starts: a press right after a look ends
        # may come while its thread still finishes, and is dropped.
        before = scans(home)
        check("a second look the same day records no second dry run",
              wait_for(lambda: look_again(p, home, before), 60, 1.0) and
              len(events(home.db, "dryrun")) == 1,
              (events(home.db, "dryrun"), before, scans(home), p.view()["scanning"],
               p.script("const b = document.querySelector(\"button[aria-label='Look again']\");"
                        "return b && b.disabled;")))
        p.tab("History")
        check("History shows the dry run", wait_for(
            lambda: any(e == dry[0][0] for e in p.texts(".history .ev .lbl")) if dry else False, 10),
            p.texts(".history .ev .lbl"))
        p.shot("history-dryrun")
        p.tab("Overview")

        # The popover's Review opens the sheet in the main window, closed before.
        main = window_of_width(p.pid, 920)
        xdotool("windowactivate", "--sync", main[0])
        xdotool("key", "alt+F4")
        check("closing the main window hides it", wait_for(lambda: not window_of_width(p.pid, 920), 5))
        # Its page learns so, and stops its timed reads of the view.
        check("the hidden main window's page is hidden",
              wait_for(lambda: p.script("return document.visibilityState;") == "hidden", 5),
              p.script("return document.visibilityState;"))
        shown = p.popover("popover-plan")
        picture = os.path.join(OUT, p.theme, "popover-plan.png")
        check("the popover's Review opens the review in the main window",
              shown and p.popover_click_primary(shown, picture) and
              wait_for(lambda: window_of_width(p.pid, 920), 10) and review_pick(p, "review-from-popover"),
              p.text("#root"))
        check("the main window's page is visible again once shown",
              wait_for(lambda: p.script("return document.visibilityState;") == "visible", 5),
              p.script("return document.visibilityState;"))
        check("the project is cleaned from there", clean_through(p, "popover-review") and
              wait_for(lambda: view_ids(p) == [], 30), view_ids(p))
        done = wait_for(lambda: p.text(".sheet .apbar .btn.pri") == "Done", 30)
        p.shot("review-done")
        check("the sheet ends on \"Done\"", done, p.text(".sheet .apbar"))
        p.click(".sheet .apbar .btn.pri", "Done")
        check("History records three cleanups", len(events(home.db, "cleared")) == 3,
              events(home.db, "cleared"))
        approvals = query(home.db, "SELECT state FROM approvals")
        check("every approval is done", approvals and all(s == ("done",) for s in approvals), approvals)
    finally:
        p.stop()
        loop.quit()
    outside_checks("after the cleanups", home, gone=("cache", "api", "site"), trashed=("api", "site"))
    home.remove()


finish(main)
