#!/usr/bin/python3
"""A new user's first start in each of the three modes, on a home with a
package cache and two idle projects: the tray item's popover asks to set
Quorvane up, the welcome leads through the mode's own step 2, the first look
shows its progress and ends on the Overview, and from outside the program
nothing left the disk, the Trash is empty and the database is sound. The
basic mode runs with the dark theme, so its screens are pictured dark.

Each first run leaves nothing new in the home outside the program's data
folder, its cache folder (where its tray pictures go for want of a session
runtime folder), its autostart entry and the Trash: WebKit keeps nothing of
its own there."""
import os

from e2elib import OUT, check, finish, visible_windows, wait_for, window_of_width, xdotool
from fixture_home import (ITEM_BYTES, Home, Program, answer_permission_window, desktop_session,
                          meta, outside_checks, query, skipped_for_room)

MODES = (("folders", "Folder by folder", "Choose the folders to review", False),
         ("full", "Full Disk Access", "Turn on Full Disk Access", False),
         ("basic", "Basic mode", "Basic mode", True))


def entries(folder):
    """Every path below `folder`, relative to it."""
    found = set()
    for top, folders, files in os.walk(folder):
        found.update(os.path.relpath(os.path.join(top, name), folder) for name in folders + files)
    return found


# What the program may keep in the home (relative to it, the fixture's
# XDG_CONFIG_HOME being ~/.config), and the folders that hold them. Besides,
# GLib's dconf settings backend (the desktop's settings, read by GTK and
# WebKit) keeps its flag file in the session's runtime folder, which the
# roads' sessions lack: GLib then takes the cache folder. In a desktop
# session it lies outside the home.
OWN_PLACES = (".local/share/com.veltrano.quorvane", ".cache/com.veltrano.quorvane",
              ".config/autostart/com.veltrano.quorvane.desktop", ".local/share/Trash", ".cache/dconf/user")


def outside_own_places(paths):
    return sorted(p for p in paths
                  if not any(p == own or p.startswith(own + "/") or own.startswith(p + "/") for own in OWN_PLACES))


def first_run(mode, card, heading, dark, watcher):
    home = Home(f"first-{mode}")
    before = entries(home.root)
    p = Program(home, watcher, f"quorvane-{mode}", dark=dark)
    try:
        if not check(f"[{mode}] WebKitWebDriver reaches the program", p.ready):
            return
        check(f"[{mode}] the pages follow the theme ({p.theme})", p.dark_pages() == dark,
              p.dark_pages())
        check(f"[{mode}] a fresh home opens on the welcome",
              wait_for(lambda: p.text(".welcome h1") == "Welcome to Quorvane", 20), p.text("#root"))
        p.shot(f"{mode}-welcome-1")

        # The tray item is there before the welcome ends; its popover asks to set up.
        check(f"[{mode}] the tray host sees the icon", wait_for(p.item, 20), p.watcher.items)
        picture = os.path.join(OUT, p.theme, f"{mode}-popover-setup.png")
        shown = p.popover(f"{mode}-popover-setup")
        check(f"[{mode}] the tray icon opens the popover", shown, p.watcher.items)
        if shown:
            # Its one button, "Set up Quorvane", shows the main window.
            xdotool("key", "Escape")
            wait_for(lambda: not window_of_width(p.pid, 340), 5)
            # Closing the main window (the window manager's Alt+F4) only hides it.
            # Waited for, not read once: on a busy machine the window manager
            # may still be placing it after the move below the popover.
            main = wait_for(lambda: window_of_width(p.pid, 920), 10)
            hidden = False
            # On two cores at a load of 30 the key went unanswered for 5 s
            # once: pressed again, as a user would, while the window shows.
            for _ in range(2):
                if not main or hidden or not window_of_width(p.pid, 920):
                    hidden = bool(main)
                    break
                xdotool("windowactivate", "--sync", main[0])
                xdotool("key", "alt+F4")
                hidden = wait_for(lambda: not window_of_width(p.pid, 920), 10)
            check(f"[{mode}] closing the main window on the welcome hides it", main and hidden,
                  {"main": main, "windows": visible_windows(p.pid)})
            shown = p.popover(f"{mode}-popover-setup")
            check(f"[{mode}] \"Set up Quorvane\" in the popover shows the main window on the welcome",
                  shown and p.popover_click_primary(shown, picture) and
                  wait_for(lambda: window_of_width(p.pid, 920), 10) and
                  p.text(".welcome h1") == "Welcome to Quorvane",
                  (shown, visible_windows(p.pid)))

        p.click(".way", card)
        p.click(".wnav .checkrow", "I agree")
        p.click(".wnav .btn.pri", "Continue")
        check(f"[{mode}] Continue stores the agreement and shows step 2: {heading}",
              wait_for(lambda: p.text(".welcome h2") == heading, 10) and
              meta(home.db, "notice_agreed") == "0.1.0", p.text(".welcome"))
        if mode == "folders":
            p.click('.arow[data-key="documents"] button', "Allow")
            check("[folders] Documents is allowed",
                  wait_for(lambda: p.text('.arow[data-key="documents"] .state') == "Allowed", 10),
                  p.text('.arow[data-key="documents"]'))
        if mode == "full":
            p.click(".wfoot .btn", "Open Permission Window")
            check("[full] the permission window grants Full Disk Access",
                  answer_permission_window("a", f"{p.theme}/full-permission-window") and
                  wait_for(lambda: p.text(".welcome h2") == "Ready for a first look", 10),
                  p.text(".welcome"))
        p.shot(f"{mode}-welcome-2")

        p.click(".wnav .btn.pri", "Take the first look")
        seen = {}

        def progress():
            state = p.script("const d = document.querySelector('.empty .disp');"
                             "return [d && d.textContent, !!document.querySelector("
                             "'.firstbar[role=progressbar]')];")
            if state[0] == "Taking a first look":
                seen["bar"] = seen.get("bar", True) and state[1]
                if "shot" not in seen:
                    p.shot(f"{mode}-first-look")
                    seen["shot"] = True
            return p.has(".tile[data-tile=ready]") and p.looked()

        check(f"[{mode}] the first look ends on the Overview", wait_for(progress, 90, 0.2),
              p.text("#root"))
        check(f"[{mode}] while it ran, the first look showed its progress bar",
              seen.get("bar") is True or seen == {}, seen)
        check(f"[{mode}] the mode is stored and the welcome finished",
              meta(home.db, "access_mode") == mode and meta(home.db, "welcomed") == "1",
              (meta(home.db, "access_mode"), meta(home.db, "welcomed")))
        firsts = query(home.db, "SELECT label FROM events WHERE kind = 'first'")
        check(f"[{mode}] History records the first look", len(firsts) == 1, firsts)
        v = p.view()
        ready = int(v["ready"]["bytes"]) if v else 0
        # Folder by folder reads only what was allowed; the idle projects lie
        # outside Documents, so only the caches it may always read are offered.
        least = ITEM_BYTES if mode == "folders" else 3 * ITEM_BYTES
        check(f"[{mode}] the Overview offers what the mode lets it read",
              ready >= least, (ready, v and v["ready"]))
        p.shot(f"{mode}-overview")
        # The popover now summarises the plan.
        shown = p.popover(f"{mode}-popover")
        check(f"[{mode}] the popover opens on the summary", shown)
        if shown:
            xdotool("key", "Escape")
    finally:
        p.stop()
    left = outside_own_places(entries(home.root) - before)
    check(f"[{mode}] the first run left nothing in the home outside the program's data folder, cache folder, "
          "autostart entry and the Trash", not left, left)
    outside_checks(f"[{mode}]", home, kept=("cache", "api", "site"))
    home.remove()


def main():
    if skipped_for_room(3 * 3 * ITEM_BYTES):
        return
    watcher, _, loop = desktop_session()
    for mode, card, heading, dark in MODES:
        first_run(mode, card, heading, dark, watcher)
    loop.quit()


finish(main)
