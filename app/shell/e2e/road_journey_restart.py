#!/usr/bin/python3
"""Quit and come back: a user cleans the package cache, quits from the tray
menu, and a cleanup's leftovers are still in the staging folder (as when the
freeing was cut short). Started again (with the dark theme), Quorvane shows
no welcome and no window, only its tray icon; History still holds the
cleanup and "Cleared this year" its size; the staging folder's leftovers are
freed. The screens of the second start are pictured dark. From outside: the
cache is gone, both projects stay, the Trash is empty and the database is
sound."""
import os
import subprocess

from e2elib import check, finish, visible_windows, wait_for, window_of_width
from fixture_home import (ITEM_BYTES, MB, Home, Program, allocate, desktop_session, events, meta,
                          outside_checks, skipped_for_room)


def quit_from_tray(p, what):
    p.tray_menu("Quit Quorvane")
    try:
        status = p.app.wait(timeout=15)
    except subprocess.TimeoutExpired:
        status = None
    check(f"\"Quit Quorvane\" in the tray menu ends the {what} with status 0", status == 0, status)


def main():
    if skipped_for_room(4 * ITEM_BYTES):
        return
    watcher, _, loop = desktop_session()
    home = Home("restart", welcomed=True)

    # The first run: clean the package cache.
    p = Program(home, watcher, "quorvane-first")
    try:
        if not check("WebKitWebDriver reaches the program", p.ready) or \
                not check("the first look ends on the Overview", p.overview(), p.text("#root")):
            return
        p.click(".tile[data-tile=ready] button", "Review and approve")
        wait_for(lambda: p.has(".sheet[data-step=pick]"), 10)
        # Only the cache: the build output group's box off.
        p.click('.group[data-group="ready:build-output"] .grp button.cb')
        check("only the package cache stays chosen", wait_for(lambda: (p.text(".sheet .apbar .txt") or "")
                                                              .startswith("21 MB"), 5),
              p.text(".sheet .apbar"))
        p.click(".sheet .apbar button", "Continue with")
        wait_for(lambda: p.has(".sheet[data-step=files]"), 10)
        p.click(".sheet .apbar button", "Clean up")
        check("the cache is cleaned", wait_for(lambda: p.text(".sheet .apbar .btn.pri") == "Done", 30)
              and len(events(home.db, "cleared")) == 1, p.text(".sheet"))
        p.click(".sheet .apbar .btn.pri", "Done")
        cleared = int(p.view()["clearedYear"])
        quit_from_tray(p, "program")
    finally:
        p.stop()

    # A cleanup whose freeing was cut short leaves its staged files behind.
    leftover = os.path.join(home.data, "Deleting", "interrupted-1", "blob")
    allocate(leftover, 5 * MB)
    check("the staging folder holds the leftover while Quorvane is closed", os.path.isfile(leftover))

    p = Program(home, watcher, "quorvane-again", dark=True, connect=False)
    try:
        check("started again, the tray item comes back", wait_for(p.item, 20), watcher.items)
        check("and no window opens: the welcome is not shown again",
              not window_of_width(p.pid, 920) and meta(home.db, "welcomed") == "1",
              visible_windows(p.pid))
        check("the staging folder's leftovers are freed",
              wait_for(lambda: not os.path.exists(os.path.dirname(leftover)), 20),
              os.listdir(os.path.join(home.data, "Deleting")))
        p.connect()
        if not check("WebKitWebDriver reaches the program again", p.ready):
            return
        check("the main window shows the tabs, not the welcome",
              wait_for(lambda: p.has(".toolbar .seg") and not p.has(".welcome"), 10), p.text("#root"))
        check("the pages are dark", p.dark_pages())
        p.overview()
        p.shot("overview")
        check("\"Cleared this year\" still counts the cleanup",
              int(p.view()["clearedYear"]) == cleared and cleared >= ITEM_BYTES,
              (p.view()["clearedYear"], cleared))
        p.tab("History")
        check("History still shows the cleanup", wait_for(
            lambda: "Cleared npm cache" in p.texts(".history .ev .lbl"), 10),
              p.texts(".history .ev .lbl"))
        p.shot("history")
        p.tab("Map")
        wait_for(lambda: p.has(".maptab"), 5)
        p.shot("map")
        p.tab("Overview")
        p.click(".tile[data-tile=ready] button", "Review and approve")
        if wait_for(lambda: p.has(".sheet[data-step=pick]"), 10):
            p.shot("review-pick")
            p.click(".sheet .apbar button.btn:not(.pri)")
        shown = p.popover("popover")
        check("the popover opens on the summary", shown)
        quit_from_tray(p, "second start")
    finally:
        p.stop()
        loop.quit()
    outside_checks("after the restart", home, gone=("cache",), kept=("api", "site"))
    home.remove()


finish(main)
