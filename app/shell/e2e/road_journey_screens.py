#!/usr/bin/python3
"""Every screen a new user meets, pictured in the light and the dark theme for
a person to look at (light/ and dark/ in the road's folder): the welcome's
two steps, the Privacy sheet, the first look, the Overview, the Map, History,
the review's two steps, the Settings sheet, the More menu, the popover and
the permission window. Each screen is reached by the user's own clicks; the
checks say each was reached and that the pages follow the desktop's theme."""
import os

from e2elib import OUT, check, finish, wait_for
from fixture_home import (ITEM_BYTES, Home, Program, answer_permission_window, desktop_session,
                          skipped_for_room)


def screens(dark, watcher):
    home = Home("screens-" + ("dark" if dark else "light"))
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
        p.tab("Map")
        at("map", wait_for(lambda: p.has(".maptab"), 10))
        p.tab("History")
        at("history", wait_for(lambda: p.has(".history"), 10))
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
