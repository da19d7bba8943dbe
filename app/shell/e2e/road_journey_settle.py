#!/usr/bin/python3
"""The rest of a user's first days, with the dark theme: three games handed to
their store's uninstaller wait on the user — one finished outside Quorvane
while it was closed (the first look closes it), one finishes while Quorvane
watches (the file-system watch closes it), and "Stop waiting" drops the
last. Then the Settings sheet (open at login writes and removes the
autostart entry; the notification switches are stored, and switching
notifications on posts the confirmation), the Privacy sheet, "Export a
report…" (the file lands in Downloads), "Check for Updates…" against a web
server on 127.0.0.1 and the permission window from the Settings sheet. From
outside: the database is sound, nothing of the home left the disk and the
Trash is empty.

curl and xdg-open are stood in for inside a mount namespace of the program's
own (root only); without root the update check is skipped with a message."""
import datetime
import os
import re
import shutil
import sqlite3
import subprocess
import tempfile
import time

from e2elib import check, finish, visible_windows, wait_for, xdotool
from fixture_home import (ITEM_BYTES, Home, allocate, write, Program, answer_permission_window, can_isolate, desktop_session,
                          manifest_server, meta, outside_checks, query, stand_ins)

APPROVALS = ("CREATE TABLE approvals (id TEXT PRIMARY KEY, label TEXT NOT NULL, kind TEXT NOT NULL,"
             " path TEXT, frees INTEGER NOT NULL, free_before INTEGER NOT NULL, at INTEGER NOT NULL,"
             " state TEXT NOT NULL)")


def permission_window_facts(pid):
    """The open permission window against the main window: whether it is a
    modal dialog of it, and how far its centre lies from the main window's."""
    found = xdotool("search", "--onlyvisible", "--name", "^Full Disk Access$").split()
    shown = visible_windows(pid)
    wide = [wid for wid, (_, _, w, _) in shown.items() if w >= 600]
    if not found or not wide or found[0] not in shown:
        return None
    dialog, main = found[0], wide[0]
    props = subprocess.run(["xprop", "-id", dialog, "WM_TRANSIENT_FOR", "_NET_WM_STATE"],
                           capture_output=True, text=True, timeout=10).stdout
    owner = re.search(r"WM_TRANSIENT_FOR\(WINDOW\): window id # (0x[0-9a-f]+)", props)
    (dx, dy, dw, dh), (mx, my, mw, mh) = shown[dialog], shown[main]
    return {"transient for main": bool(owner) and int(owner.group(1), 16) == int(main),
            "modal": "_NET_WM_STATE_MODAL" in props,
            "off centre": (abs(dx + dw // 2 - (mx + mw // 2)), abs(dy + dh // 2 - (my + mh // 2)))}


def waiting_games(home):
    """Three games whose removal waits; the repairs of earlier databases count
    as run, so the approvals stay as written."""
    games = {}
    db = sqlite3.connect(home.db)
    db.executemany("INSERT OR REPLACE INTO meta VALUES (?, ?)",
                   [("no_commands", "1"), ("no_double_counts", "1")])
    db.execute(APPROVALS)
    steam = os.path.join(home.root, ".local/share/Steam/steamapps")
    played = int(time.time()) - 200 * 86400
    for app_id, name in ((4100, "GoneGame"), (4200, "WatchedGame"), (4300, "KeptGame")):
        path = os.path.join(steam, "common", name)
        allocate(os.path.join(path, "data.pak"), ITEM_BYTES)
        write(os.path.join(steam, f"appmanifest_{app_id}.acf"),
              f'"AppState"\n{{\n\t"appid"\t\t"{app_id}"\n\t"name"\t\t"{name}"\n'
              f'\t"installdir"\t\t"{name}"\n\t"LastPlayed"\t\t"{played}"\n}}\n')
        db.execute("INSERT INTO approvals VALUES (?, ?, 'games', ?, ?, 0, ?, 'waiting')",
                   (path, name, path, ITEM_BYTES, int(time.time()) - 600))
        games[name] = path
    db.commit()
    db.close()
    # Its uninstaller finished while Quorvane was closed.
    shutil.rmtree(games["GoneGame"])
    os.remove(os.path.join(steam, "appmanifest_4100.acf"))
    return games


def state(home, item):
    rows = query(home.db, "SELECT state FROM approvals WHERE id = ?", (item,))
    return rows[0][0] if rows else None


def switch_state(p, label):
    return p.script("const s = document.querySelector(`.sw[aria-label=\"${arguments[0]}\"]`);"
                    "return s ? s.getAttribute('aria-checked') : null;", label)


def main():
    watcher, services, loop = desktop_session()
    home = Home("settle", welcomed=True)
    games = waiting_games(home)
    server = manifest_server()
    isolated = can_isolate()
    stand_in_dir = tempfile.mkdtemp(prefix="qv-e2e-journey-stand-ins-")
    wrap = ()
    if isolated:
        curl, opener = stand_ins(stand_in_dir, server.server_address[1])
        wrap = ("unshare", "-m", "--propagation", "private", "sh", "-c",
                'mount --bind "$1" /usr/bin/curl && mount --bind "$2" /usr/bin/xdg-open && '
                'shift 2 && exec "$@"', "sh", curl, opener)
    else:
        print("SKIP: the update check needs root and mount namespaces to stand in for curl",
              flush=True)
    p = Program(home, watcher, "quorvane", dark=True, wrap=wrap)
    try:
        if not check("WebKitWebDriver reaches the program", p.ready):
            return
        check("the pages are dark", p.dark_pages())
        p.tray_menu("Open Quorvane")
        if not check("the first look ends on the Overview", p.overview(), p.text("#root")):
            return
        check("the game finished while Quorvane was closed is recorded as done",
              wait_for(lambda: state(home, games["GoneGame"]) == "done", 10),
              state(home, games["GoneGame"]))
        check("the Overview's card counts the two that still wait",
              wait_for(lambda: (p.text(".waitbox .txt") or "").startswith("Waiting on you") or
                       p.view()["waiting"]["count"] == 2, 10) and p.view()["waiting"]["count"] == 2,
              (p.text(".waitbox"), p.view()["waiting"]))
        p.shot("overview-waiting")
        shutil.rmtree(games["WatchedGame"])
        check("the watch closes the game removed while Quorvane runs",
              wait_for(lambda: state(home, games["WatchedGame"]) == "done", 20),
              state(home, games["WatchedGame"]))
        check("\"Stop waiting\" drops the last one and the card goes",
              wait_for(lambda: p.click(".waitbox button", "Stop waiting"), 10) and
              wait_for(lambda: state(home, games["KeptGame"]) == "dropped" and
                       not p.has(".waitbox"), 10),
              (state(home, games["KeptGame"]), p.text(".waitbox")))
        check("and its folder is left as it was", os.path.isdir(games["KeptGame"]))

        # Settings.
        entry = os.path.join(home.root, ".config/autostart/com.veltrano.quorvane.desktop")
        check("\"Settings…\" opens the sheet",
              p.menu("Settings") and wait_for(lambda: switch_state(p, "Open at login"), 10))
        p.shot("settings")
        was = switch_state(p, "Open at login")
        p.click('.sw[aria-label="Open at login"]')
        check("switching \"Open at login\" on writes the autostart entry" if was == "false" else
              "switching \"Open at login\" off removes the autostart entry",
              wait_for(lambda: os.path.exists(entry) == (was == "false"), 10), (was, entry))
        p.click('.sw[aria-label="Open at login"]')
        check("switching it back undoes that",
              wait_for(lambda: os.path.exists(entry) == (was == "true") and
                       switch_state(p, "Open at login") == was, 10))
        for label, key in (("Tell me when the disk could fill within a month", "notify_fill"),
                           ("Tell me when there's something new to clear", "notify_plan")):
            before = switch_state(p, label)
            p.click(f'.sw[aria-label="{label}"]')
            want = "0" if before == "true" else "1"
            check(f"the switch \"{label}\" is stored", wait_for(
                lambda: meta(home.db, key) == want and switch_state(p, label) ==
                ("true" if want == "1" else "false"), 10), (before, meta(home.db, key)))
        notes = len(services.notes)
        if switch_state(p, "Notifications from Quorvane") == "true":
            p.click('.sw[aria-label="Notifications from Quorvane"]')
            wait_for(lambda: switch_state(p, "Notifications from Quorvane") == "false", 10)
        p.click('.sw[aria-label="Notifications from Quorvane"]')
        check("switching notifications on posts the confirmation",
              wait_for(lambda: len(services.notes) > notes and
                       services.notes[-1][1] == "Notifications are on", 10), services.notes)
        p.shot("settings-changed")

        # The permission window from the Settings sheet.
        opened = p.click(".sheet .btn", "Open Permission Window")
        check("the Settings sheet's Full Disk Access opens the permission window and Allow grants it",
              opened and answer_permission_window("a", "dark/permission-window") and
              wait_for(lambda: p.view()["access"]["full"], 10), p.text(".sheet"))
        check("the sheet then says Full Disk Access is on", wait_for(
            lambda: "Full Disk Access is on" in (p.text(".sheet") or ""), 10), p.text(".sheet"))

        p.shot("settings-full-disk-access")

        # Withdrawing it: the same window, from the button beside that line.
        check("beside it, \"Open Permission Window\" opens the window again",
              wait_for(lambda: p.click(".sheet .line .btn", "Open Permission Window"), 10) and
              wait_for(lambda: permission_window_facts(p.pid), 10))
        facts = permission_window_facts(p.pid)
        p.shot("settings-under-permission-window")
        check("the permission window is a modal dialog of the main window, centred on it",
              facts and facts["transient for main"] and facts["modal"] and
              max(facts["off centre"]) <= 40, facts)
        answer = xdotool("search", "--onlyvisible", "--name", "^Full Disk Access$").split()
        if answer:
            xdotool("windowactivate", "--sync", answer[0])
            p.shot_window(answer[0], "permission-window-granted")
            xdotool("key", "Escape")
        check("Escape closes it and Full Disk Access stays on",
              wait_for(lambda: not xdotool("search", "--onlyvisible", "--name",
                                           "^Full Disk Access$").strip(), 5) and
              p.view()["access"]["full"], p.view()["access"])
        check("\"Turn Off\" withdraws it, and the sheet shows the folder rows at once",
              p.click(".sheet .line .btn", "Open Permission Window") and
              answer_permission_window("t") and
              wait_for(lambda: not p.view()["access"]["full"] and p.has(".sheet .arow") and
                       "Full Disk Access is on" not in (p.text(".sheet") or ""), 10),
              p.text(".sheet"))
        p.click(".sheet .btn.pri", "Done")
        check("\"Done\" closes Settings", wait_for(lambda: not p.has(".sheet"), 5))

        # Privacy.
        check("\"Privacy…\" opens the privacy sheet naming the data folder",
              p.menu("Privacy") and wait_for(
                  lambda: p.text(".privacy .mono") == "~/.local/share/com.veltrano.quorvane", 10),
              p.text(".privacy"))
        p.shot("privacy")
        p.click(".sheet .btn.pri", "Done")
        wait_for(lambda: not p.has(".sheet"), 5)

        # The report.
        name = "Quorvane report " + datetime.datetime.now(datetime.timezone.utc).strftime(
            "%Y-%m-%d") + ".md"
        report = os.path.join(home.root, "Downloads", name)
        check("\"Export a report…\" leaves the report in Downloads",
              p.menu("Export a report") and wait_for(lambda: os.path.isfile(report) and
                                                     open(report).read().startswith("# "), 10),
              os.listdir(os.path.join(home.root, "Downloads")))
        check("and the file manager is asked to show it", wait_for(
            lambda: services.shown and services.shown[-1] == "file://" + report.replace(" ", "%20"), 10),
              services.shown)

        if isolated:
            check("\"Check for Updates…\" shows the card from the loopback server",
                  p.menu("Check for Updates") and wait_for(
                      lambda: "Quorvane 0.2.0 is out." in (p.text(".card.update") or ""), 20),
                  p.text(".card.update"))
            p.shot("update-card")
            check("the check is recorded", meta(home.db, "update_latest") == "0.2.0",
                  meta(home.db, "update_latest"))
    finally:
        p.stop()
        loop.quit()
        server.shutdown()
        shutil.rmtree(stand_in_dir, ignore_errors=True)
    outside_checks("after the settings", home, kept=("cache", "api", "site"))
    home.remove()


finish(main)
