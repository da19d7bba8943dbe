#!/usr/bin/python3
"""The shell's services in the real program: the background loop's first pass
posts a due note on a notification server of the road's own, switching
notifications on posts the confirmation, "Check for Updates…" reads the
manifest from a web server on 127.0.0.1 and shows the update card, "Export a
report…" leaves the report in Downloads and asks the file manager to show it,
the permission window grants and withdraws Full Disk Access, and the login
item is an autostart entry that desktop-file-validate accepts.

curl and xdg-open are replaced inside a mount namespace of the program's own
(root only): curl by a stand-in that sends the same arguments to the road's
server, xdg-open by one that writes down what it was asked to open. Without
root these checks are skipped with a message.
"""
import datetime
import http.server
import os
import shutil
import sqlite3
import subprocess
import tempfile
import threading
import time

from gi.repository import GLib

from e2elib import (BIN, OUT, check, drive, FakeWatcher, finish, start_automated,
                    start_window_manager, wait_for)
from fixture_home import FakeDesktopServices, ManifestServer, stand_ins
from fixture_home import answer_permission_window as press_in_permission_window

def fixture_home():
    home = tempfile.mkdtemp(prefix="qv-e2e-services-")
    os.makedirs(os.path.join(home, "Downloads"))
    data = os.path.join(home, ".local/share/com.veltrano.quorvane")
    os.makedirs(data, mode=0o700)
    db = sqlite3.connect(os.path.join(data, "quorvane.db"))
    db.execute("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)")
    # The repair of earlier databases has run, so the waiting approval below stays.
    db.executemany("INSERT INTO meta VALUES (?, ?)", [
        ("welcomed", "1"), ("notice_agreed", "0.1.0"), ("notify_enabled", "1"),
        ("no_commands", "1"), ("no_double_counts", "1")])
    # An hour ago the disk had far more room: the first pass finds the disk
    # lost a lot today, and that note is due.
    db.execute("CREATE TABLE snapshots (at INTEGER PRIMARY KEY, free INTEGER NOT NULL, "
               "total INTEGER NOT NULL)")
    db.execute("INSERT INTO snapshots VALUES (?, ?, ?)",
               (int(time.time()) - 3600, 10 ** 16, 2 * 10 ** 16))
    # A game handed to its store's uninstaller, which finishes outside Quorvane.
    game = os.path.join(home, "Games/common/OldGame")
    os.makedirs(game)
    with open(os.path.join(game, "data.pak"), "wb") as f:
        f.write(b"x" * 4096)
    db.execute("CREATE TABLE approvals (id TEXT PRIMARY KEY, label TEXT NOT NULL, kind TEXT NOT NULL,"
               " path TEXT, frees INTEGER NOT NULL, free_before INTEGER NOT NULL, at INTEGER NOT NULL,"
               " state TEXT NOT NULL)")
    db.execute("INSERT INTO approvals VALUES (?, ?, ?, ?, ?, ?, ?, 'waiting')",
               (game, "OldGame", "games", game, 4096, 0, int(time.time()) - 60))
    db.commit()
    db.close()
    return home, os.path.join(data, "quorvane.db"), game


def approval_state(db_path, item):
    db = sqlite3.connect(db_path)
    try:
        row = db.execute("SELECT state FROM approvals WHERE id = ?", (item,)).fetchone()
        return row[0] if row else None
    finally:
        db.close()


def meta(db_path, key):
    db = sqlite3.connect(db_path)
    try:
        row = db.execute("SELECT value FROM meta WHERE key = ?", (key,)).fetchone()
        return row[0] if row else None
    finally:
        db.close()


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def shot(name):
    subprocess.run(["import", "-window", "root", os.path.join(OUT, name)], capture_output=True,
                   timeout=20)


def click(wd, selector, text_start=""):
    return wd.script(
        "const el = [...document.querySelectorAll(arguments[0])]"
        "  .find((e) => e.textContent.startsWith(arguments[1]) && !e.disabled);"
        "if (!el) return false; el.click(); return true;", selector, text_start)


def menu(wd, entry):
    return click(wd, "button[aria-label='More']") and wait_for(
        lambda: click(wd, "[role=menuitem]", entry), 5)


def answer_permission_window(key):
    """Presses the window's button by its mnemonic; the window's id, or None."""
    return press_in_permission_window(key, f"permission-window-{key}")


def main():
    home, db_path, game = fixture_home()
    env = dict(os.environ, HOME=home, NO_AT_BRIDGE="1", GTK_USE_PORTAL="0", QUORVANE_CONSOLE="1")
    for key in ("XDG_DATA_HOME", "XDG_CONFIG_HOME"):
        env.pop(key, None)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ManifestServer)
    threading.Thread(target=server.serve_forever, daemon=True).start()

    start_window_manager(env)
    watcher = FakeWatcher()
    desktop = FakeDesktopServices()
    loop = GLib.MainLoop()
    threading.Thread(target=loop.run, daemon=True).start()

    isolated = os.geteuid() == 0 and subprocess.run(
        ["unshare", "-m", "--propagation", "private", "true"], capture_output=True).returncode == 0
    stand_in_dir = tempfile.mkdtemp(prefix="qv-e2e-stand-ins-")
    command = [BIN, "--automation"]
    if isolated:
        curl, opener = stand_ins(stand_in_dir, server.server_address[1])
        command = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                   'mount --bind "$1" /usr/bin/curl && mount --bind "$2" /usr/bin/xdg-open && '
                   'shift 2 && exec "$@"', "sh", curl, opener, *command]
    else:
        print("SKIP: the update check and the download address need root and mount namespaces "
              "to stand in for curl and xdg-open", flush=True)
    _, inspector = start_automated(command, "quorvane.log", env)
    if not check("the tray host sees the icon", wait_for(lambda: watcher.items, 20), watcher.items):
        return

    # The background loop's first pass, at once after start-up.
    check("the first pass posts the due note",
          wait_for(lambda: desktop.notes, 20) and len(desktop.notes) == 1 and
          desktop.notes[0][0] == "Quorvane" and desktop.notes[0][1].startswith("Your disk lost ")
          and desktop.notes[0][1].endswith(" today"), desktop.notes)
    check("the first pass stores the event stream's position",
          wait_for(lambda: (meta(db_path, "fsevents_id") or "").isdigit(), 10),
          meta(db_path, "fsevents_id"))

    wd, _ = drive(inspector, env)
    if not check("WebKitWebDriver reaches the program", wd.session):
        return
    wait_for(lambda: wd.script("return document.getElementById('root').children.length > 0"), 20)

    # The watch: the uninstaller removes the game; the approval finishes
    # outside Quorvane once the burst has settled. Asked only after the first
    # look, whose own check found the game still there.
    def looked():
        view = wd.call("get_view")
        return view["ok"] and view["value"]["scannedAt"] > 0 and not view["value"]["scanning"]

    check("the first look ends", wait_for(looked, 60))
    check("the game's approval still waits", approval_state(db_path, game) == "waiting",
          approval_state(db_path, game))
    shutil.rmtree(game)
    check("the watch closes the approval after its folder changed",
          wait_for(lambda: approval_state(db_path, game) == "done", 20),
          approval_state(db_path, game))

    # Notifications switched on: one confirmation, every time.
    check("enable_notifications replies null", wd.call("enable_notifications", {"on": True}) ==
          {"ok": True, "value": None})
    check("switching notifications on posts the confirmation",
          wait_for(lambda: len(desktop.notes) == 2, 10) and desktop.notes[1][1:] ==
          ("Notifications are on", "Quorvane tells you when the disk loses a lot in a day, or "
                                   "when there&apos;s a lot to clear."), desktop.notes)

    # The update check against the road's own server.
    if isolated:
        check("\"Check for Updates…\" is in the More menu", menu(wd, "Check for Updates"))
        card = wait_for(lambda: wd.script(
            "const c = document.querySelector('.card.update'); return c && c.textContent;"), 20)
        check("the update card shows the newer version",
              card and "Quorvane 0.2.0 is out." in card and "You have 0.1.0." in card, card)
        shot("update-card.png")
        calls = read(os.path.join(stand_in_dir, "curl-calls.log")).splitlines()
        check("curl reads no user configuration and keeps the written arguments",
              calls and calls[-1].startswith("-q -sfL --max-time 15 ") and
              calls[-1].endswith("/quorvane/downloads.json"), calls)
        check("the check is recorded", meta(db_path, "update_latest") == "0.2.0",
              meta(db_path, "update_latest"))
        base = calls[-1].split()[-1][:-len("/quorvane/downloads.json")] if calls else ""
        check("the card's Download opens the Debian package", click(wd, ".card.update button",
                                                                    "Download") and wait_for(
            lambda: read(os.path.join(stand_in_dir, "xdg-open-calls.log")) ==
            base + "/quorvane/latest.deb\n", 10),
              read(os.path.join(stand_in_dir, "xdg-open-calls.log")))

    # The report.
    name = "Quorvane report " + datetime.datetime.now(datetime.timezone.utc).strftime(
        "%Y-%m-%d") + ".md"
    report = os.path.join(home, "Downloads", name)
    check("\"Export a report…\" is in the More menu", menu(wd, "Export a report"))
    check("the report is in Downloads", wait_for(lambda: read(report).startswith("# "), 10),
          os.listdir(os.path.join(home, "Downloads")))
    check("the file manager is asked to show it",
          wait_for(lambda: desktop.shown, 10) and desktop.shown[-1] ==
          "file://" + report.replace(" ", "%20"), desktop.shown)

    # The permission window grants Full Disk Access, then withdraws it.
    def full():
        view = wd.call("get_view")
        return view["ok"] and view["value"]["access"]["full"]

    check("Full Disk Access starts withdrawn", not full() and
          wd.call("full_disk_access") == {"ok": True, "value": False})
    check("open_full_disk_access replies at once", wd.call("open_full_disk_access") ==
          {"ok": True, "value": None})
    check("the permission window's Allow grants it",
          answer_permission_window("a") and wait_for(full, 10) and
          wd.call("full_disk_access") == {"ok": True, "value": True})
    wd.call("open_full_disk_access")
    check("the permission window's Turn Off withdraws it",
          answer_permission_window("t") and wait_for(lambda: not full(), 10))

    # The login item.
    entry = os.path.join(home, ".config/autostart/com.veltrano.quorvane.desktop")
    check("set_autostart on writes the autostart entry",
          wd.call("set_autostart", {"on": True}) == {"ok": True, "value": None} and
          os.path.isfile(entry) and wd.call("get_autostart") == {"ok": True, "value": True})
    real_bin = os.path.realpath(BIN)
    check("the entry starts this program", f'\nExec="{real_bin}"\n' in read(entry), read(entry))
    validated = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
    check("desktop-file-validate accepts the entry", validated.returncode == 0,
          validated.stdout + validated.stderr)
    check("set_autostart off removes it",
          wd.call("set_autostart", {"on": False}) == {"ok": True, "value": None} and
          not os.path.exists(entry) and wd.call("get_autostart") == {"ok": True, "value": False})


finish(main)
