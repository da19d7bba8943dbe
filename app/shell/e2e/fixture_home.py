#!/usr/bin/python3
"""What the roads that drive the program as a user would share: a small home
folder to measure, the desktop's services the program talks to (a notification
server, a file manager, a web server for the update check, stand-ins for curl
and xdg-open), the checks made from outside the program (the database, the
Trash through trash-cli, the staging folder) and one running program with its
WebDriver session and its tray item.

Sizes are made with fallocate, so a home that the scan counts in tens of MB
costs no writing; a road asks `skipped_for_room` first and skips when the disk is
too full.
"""
import atexit
import http.server
import json
import os
import shutil
import sqlite3
import subprocess
import tempfile
import threading
import time

from gi.repository import Gio, GLib

from e2elib import (BIN, OUT, check, click_element, drive, picture_of_main_window, start_automated,
                    start_window_manager, visible_windows, wait_for, wait_until_still, window_of_width,
                    xdotool)

MB = 1_000_000
# The scan offers nothing below 20 MB allocated.
ITEM_BYTES = 21 * MB
DATA = ".local/share/com.veltrano.quorvane"
ITEM = "org.kde.StatusNotifierItem"


# --- The home folder ----------------------------------------------------------------

def allocate(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        os.posix_fallocate(f.fileno(), 0, size)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def backdate(folder, days):
    """Every entry below folder, and folder itself, last changed `days` ago."""
    when = time.time() - days * 86400
    for root, dirs, files in os.walk(folder, topdown=False):
        for name in files + dirs:
            os.utime(os.path.join(root, name), (when, when), follow_symlinks=False)
    os.utime(folder, (when, when))


def skipped_for_room(needed, folder="/tmp"):
    """True, after saying so, when the file system of folder lacks room for
    needed bytes and a margin: the road then skips."""
    st = os.statvfs(folder)
    if st.f_bavail * st.f_frsize > needed + 200 * MB:
        return False
    print("SKIP: the disk has too little room for the fixture home", flush=True)
    check("skipped for want of disk space", True)
    return True


def seed_database(home, pairs):
    """A data folder whose database holds only these meta values."""
    data = os.path.join(home, DATA)
    os.makedirs(data, mode=0o700, exist_ok=True)
    db = sqlite3.connect(os.path.join(data, "quorvane.db"))
    db.execute("CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)")
    db.executemany("INSERT OR REPLACE INTO meta VALUES (?, ?)", list(pairs))
    db.commit()
    db.close()
    return os.path.join(data, "quorvane.db")


WELCOMED = (("welcomed", "1"), ("notice_agreed", "0.1.0"))


class Home:
    """A temporary home: a package cache, two idle projects' build output and a
    Downloads folder, all long unused. `items` maps a short name to the path
    the scan offers; `files` to one file inside each, for checks after a
    restore."""

    def __init__(self, prefix, welcomed=False):
        self.root = tempfile.mkdtemp(prefix=f"qv-e2e-{prefix}-")
        # Gone also when a road stops early on a failed check.
        atexit.register(self.remove)
        home = self.root
        os.makedirs(os.path.join(home, "Downloads"))
        os.makedirs(os.path.join(home, ".config"))
        cache = os.path.join(home, ".npm/_cacache")
        allocate(os.path.join(cache, "content-v2/sha512/ab/cd0123"), ITEM_BYTES)
        write(os.path.join(cache, "index-v5/ab/cd"), "{}\n")
        backdate(os.path.join(home, ".npm"), 60)

        api = os.path.join(home, "Projects/api")
        write(os.path.join(api, "Cargo.toml"), '[package]\nname = "api"\nversion = "0.1.0"\n')
        write(os.path.join(api, "src/main.rs"), "fn main() {}\n")
        allocate(os.path.join(api, "target/debug/api"), ITEM_BYTES)
        write(os.path.join(api, "target/debug/api.d"), "target/debug/api: src/main.rs\n")

        site = os.path.join(home, "Projects/site")
        write(os.path.join(site, "package.json"), '{"name": "site", "version": "1.0.0"}\n')
        write(os.path.join(site, "package-lock.json"), '{"name": "site", "lockfileVersion": 3}\n')
        write(os.path.join(site, "index.js"), "console.log('site')\n")
        allocate(os.path.join(site, "node_modules/big/blob.bin"), ITEM_BYTES + 2 * MB)
        write(os.path.join(site, "node_modules/big/package.json"), '{"name": "big"}\n')
        backdate(os.path.join(home, "Projects"), 40)

        self.items = {"cache": cache, "api": os.path.join(api, "target"),
                      "site": os.path.join(site, "node_modules")}
        self.files = {"api": "debug/api.d", "site": "big/package.json"}
        self.big = {"api": ("debug/api", ITEM_BYTES), "site": ("big/blob.bin", ITEM_BYTES + 2 * MB)}
        self.data = os.path.join(home, DATA)
        self.db = os.path.join(self.data, "quorvane.db")
        if welcomed:
            seed_database(home, WELCOMED)

    def env(self, dark=False):
        env = dict(os.environ, HOME=self.root, NO_AT_BRIDGE="1", GTK_USE_PORTAL="0",
                   QUORVANE_CONSOLE="1", XDG_CONFIG_HOME=os.path.join(self.root, ".config"))
        env.pop("XDG_DATA_HOME", None)
        if dark:
            env["GTK_THEME"] = "Adwaita:dark"
        return env

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


# --- Checks from outside the program ---------------------------------------------------

def integrity(db_path):
    """sqlite3's own word on the database: "ok" when it is sound."""
    r = subprocess.run(["sqlite3", db_path, "PRAGMA integrity_check"], capture_output=True,
                       text=True, timeout=30)
    return (r.stdout + r.stderr).strip()


def query(db_path, sql, args=()):
    db = sqlite3.connect(db_path, timeout=10)
    try:
        return db.execute(sql, args).fetchall()
    finally:
        db.close()


def meta(db_path, key):
    rows = query(db_path, "SELECT value FROM meta WHERE key = ?", (key,))
    return rows[0][0] if rows else None


def events(db_path, kind):
    return query(db_path, "SELECT label, bytes FROM events WHERE kind = ?", (kind,))


def trash_list(home):
    """The original paths trash-cli sees in the home's Trash."""
    r = subprocess.run(["trash-list"], env=dict(os.environ, HOME=home.root), capture_output=True,
                       text=True, timeout=30)
    # "2026-12-16 18:40:00 /path/to/item"
    return [line.split(" ", 2)[2] for line in r.stdout.splitlines() if line.count(" ") >= 2]


def trash_restore(home, path):
    """trash-restore brings path back (its only entry is number 0)."""
    r = subprocess.run(["trash-restore", path], input="0\n", env=dict(os.environ, HOME=home.root),
                       capture_output=True, text=True, timeout=30, cwd=home.root)
    return r.returncode == 0 and os.path.exists(path)


def staging_empty(home):
    staging = os.path.join(home.data, "Deleting")
    return not os.path.isdir(staging) or not os.listdir(staging)


def outside_checks(road, home, gone=(), trashed=(), kept=()):
    """After a road: which items left the disk and which stayed, the Trash as
    trash-cli reads it, the database sound and the staging folder empty."""
    for name in gone:
        check(f"{road}: {name} left the disk", not os.path.exists(home.items[name]),
              home.items[name])
    for name in kept:
        check(f"{road}: {name} is still on the disk", os.path.isdir(home.items[name]),
              home.items[name])
    listed = trash_list(home)
    check(f"{road}: trash-list sees exactly what went to the Trash",
          sorted(listed) == sorted(home.items[n] for n in trashed), listed)
    for name in trashed[:1]:
        path = home.items[name]
        restored = trash_restore(home, path)
        check(f"{road}: trash-restore brings {name} back intact",
              restored and os.path.isfile(os.path.join(path, home.files[name])) and
              os.path.getsize(os.path.join(path, home.big[name][0])) == home.big[name][1] and
              path not in trash_list(home), (restored, trash_list(home)))
    if os.path.exists(home.db):
        check(f"{road}: the database passes sqlite3's integrity check", integrity(home.db) == "ok",
              integrity(home.db))
    check(f"{road}: the staging folder is empty",
          wait_for(lambda: staging_empty(home), 20), os.listdir(os.path.join(home.data, "Deleting"))
          if not staging_empty(home) else "")


# --- The desktop's services -------------------------------------------------------------

SERVICES_XML = """<node>
<interface name='org.freedesktop.Notifications'>
  <method name='GetCapabilities'><arg type='as' direction='out'/></method>
  <method name='Notify'>
    <arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>
    <arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>
    <arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>
  </method>
  <method name='GetServerInformation'>
    <arg type='s' direction='out'/><arg type='s' direction='out'/>
    <arg type='s' direction='out'/><arg type='s' direction='out'/>
  </method>
  <method name='CloseNotification'><arg type='u' direction='in'/></method>
</interface>
<interface name='org.freedesktop.FileManager1'>
  <method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>
</interface>
</node>"""


class FakeDesktopServices:
    """A notification server and a file manager on the session bus."""

    def __init__(self):
        self.notes = []  # (app name, summary, body)
        self.shown = []  # URIs the file manager was asked to show
        bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        node = Gio.DBusNodeInfo.new_for_xml(SERVICES_XML)
        bus.register_object("/org/freedesktop/Notifications", node.interfaces[0], self.on_call,
                            None, None)
        bus.register_object("/org/freedesktop/FileManager1", node.interfaces[1], self.on_call,
                            None, None)
        for name in ("org.freedesktop.Notifications", "org.freedesktop.FileManager1"):
            Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE, None, None)

    def on_call(self, bus, sender, path, iface, method, params, invocation):
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body", "body-markup"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("road", "qv", "1", "1.2")))
        elif method == "Notify":
            args = params.unpack()
            self.notes.append((args[0], args[3], args[4]))
            invocation.return_value(GLib.Variant("(u)", (len(self.notes),)))
        elif method == "ShowItems":
            self.shown.extend(params.unpack()[0])
            invocation.return_value(None)
        else:
            invocation.return_value(None)


class ManifestServer(http.server.BaseHTTPRequestHandler):
    """The download site's manifest, naming a newer version."""

    def do_GET(self):  # noqa: N802 - the handler's own name
        if self.path == "/quorvane/downloads.json":
            body = json.dumps({"version": "0.2.0"}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        else:
            self.send_error(404)

    def log_message(self, *args):
        pass


def manifest_server():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ManifestServer)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def stand_ins(folder, port):
    """A curl that sends its arguments to the road's server and an xdg-open
    that notes its arguments; each notes its call in a log."""
    real_curl = os.path.join(folder, "real-curl")
    shutil.copy("/usr/bin/curl", real_curl)
    curl = os.path.join(folder, "curl")
    with open(curl, "w") as f:
        f.write(f"""#!/bin/bash
printf '%s\\n' "$*" >> '{folder}/curl-calls.log'
args=("$@")
last=$((${{#args[@]}} - 1))
url=${{args[$last]}}
args[$last]="http://127.0.0.1:{port}/${{url#*://*/}}"
exec '{real_curl}' "${{args[@]}}"
""")
    opener = os.path.join(folder, "xdg-open")
    with open(opener, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' \"$*\" >> '{folder}/xdg-open-calls.log'\n")
    for p in (curl, opener):
        os.chmod(p, 0o755)
    return curl, opener


def can_isolate():
    """Root with mount namespaces: curl and xdg-open can be stood in for."""
    return os.geteuid() == 0 and subprocess.run(
        ["unshare", "-m", "--propagation", "private", "true"], capture_output=True).returncode == 0


def answer_permission_window(key, shot_name=None):
    """Presses the permission window's button by its mnemonic; its id, or None."""
    found = wait_for(lambda: xdotool("search", "--onlyvisible", "--name", "^Full Disk Access$")
                     .split(), 10)
    if not found:
        return None
    wid = found[0]
    xdotool("windowactivate", "--sync", wid)
    if shot_name:
        subprocess.run(["import", "-window", wid, os.path.join(OUT, shot_name + ".png")],
                       capture_output=True, timeout=20)
    xdotool("windowfocus", "--sync", wid)
    xdotool("key", f"alt+{key}")
    return wid


# --- One running program -----------------------------------------------------------------

class Program:
    """quorvane --automation on a home, with WebKitWebDriver on its pages and
    its tray item as the road's watcher sees it. `wrap` is a command put in
    front of the program (the stand-ins' mount namespace)."""

    def __init__(self, home, watcher, log, dark=False, wrap=(), connect=True):
        self.home, self.watcher, self.dark = home, watcher, dark
        self.theme = "dark" if dark else "light"
        env = home.env(dark)
        self.known_items = len(watcher.items)
        self.app, inspector = start_automated([*wrap, BIN, "--automation"], f"{log}.log", env)
        self.log = f"{log}.log"
        self.env, self.inspector, self.ready = env, inspector, False
        if connect:
            self.connect()

    def connect(self):
        """WebKitWebDriver on the program's pages (it opens the main window)."""
        env, inspector, log = self.env, self.inspector, self.log[:-4]
        self.wd, self.driver = drive(inspector, env, f"webdriver-{log}.log")
        self.ready = self.wd.session is not None
        if self.ready:
            wait_for(lambda: self.script(
                "return document.getElementById('root').children.length > 0"), 20)

    @property
    def pid(self):
        return self.app.pid

    # The page
    def script(self, source, *args):
        return self.wd.script(source, *args)

    def call(self, cmd, args=None):
        return self.wd.call(cmd, args)

    def text(self, selector):
        return self.script("const e = document.querySelector(arguments[0]);"
                           "return e ? e.textContent : null;", selector)

    def texts(self, selector):
        return self.script("return [...document.querySelectorAll(arguments[0])]"
                           ".map((e) => e.textContent);", selector)

    def has(self, selector):
        return self.script("return !!document.querySelector(arguments[0])", selector)

    def click(self, selector, text_start=""):
        """A real click (through WebDriver) on the first enabled element matching
        selector whose text starts with text_start; False when there is none."""
        element = self.script(
            "const el = [...document.querySelectorAll(arguments[0])]"
            "  .find((e) => e.textContent.trim().startsWith(arguments[1]) && !e.disabled);"
            "return el || null;", selector, text_start)
        if not element:
            return False
        click_element(self.wd, element)
        return True

    def dark_pages(self):
        return self.script("return matchMedia('(prefers-color-scheme: dark)').matches")

    def shot(self, name):
        """A picture of the page, in the road's folder by theme. The page can
        be read before its window is on the display (the welcome sizes its
        window once its faces are in): the window is waited for first."""
        folder = os.path.join(OUT, self.theme)
        os.makedirs(folder, exist_ok=True)
        wait_for(lambda: any(w >= 600 for _, _, w, _ in visible_windows(self.pid).values()), 20)
        return picture_of_main_window(self.pid, os.path.join(folder, name + ".png"))

    def shot_window(self, wid, name):
        folder = os.path.join(OUT, self.theme)
        os.makedirs(folder, exist_ok=True)
        subprocess.run(["import", "-window", str(wid), os.path.join(folder, name + ".png")],
                       capture_output=True, timeout=20)

    def view(self):
        reply = self.call("get_view")
        return reply["value"] if reply and reply.get("ok") else None

    def looked(self):
        v = self.view()
        return bool(v and v["scannedAt"] > 0 and not v["scanning"])

    def overview(self, timeout=60):
        """Waits for the Overview after a first look; asks for one if none comes."""
        if not wait_for(lambda: self.has(".tile[data-tile=ready]") and self.looked(), 10):
            wait_for(lambda: self.click("button[aria-label='Look again']"), 10)
        return wait_for(lambda: self.has(".tile[data-tile=ready]") and self.looked(), timeout, 0.3)

    def menu(self, entry):
        """An entry of the main window's More menu."""
        return self.click("button[aria-label='More']") and wait_for(
            lambda: self.click("[role=menuitem]", entry), 5)

    def tab(self, name):
        return self.click(".seg [role=tab]", name)

    # The tray item
    def item(self):
        return self.watcher.items[-1] if len(self.watcher.items) > self.known_items else None

    def tray_menu(self, label):
        """Clicks an entry of the tray item's menu, as the tray host does."""
        name, _ = wait_for(self.item, 20)
        layout = self.watcher.call(name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                   GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")[1]
        ids = {child[1].get("label"): child[0] for child in layout[2]}
        self.watcher.call(name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                          GLib.Variant("(isvu)", (ids[label], "clicked", GLib.Variant("i", 0), 0)))

    def popover(self, shot_name=None):
        """Opens the popover from the tray icon: its window (id, geometry), or
        None. Its page is not driven by WebDriver (only the main window's is),
        so the road looks at it in pictures."""
        # The main window moved below the popover's place, so the popover's
        # picture shows the popover and no window over it.
        main = window_of_width(self.pid, 920)
        if main:
            xdotool("windowmove", "--sync", main[0], "0", "200")
        name, path = wait_for(self.item, 20)
        self.watcher.call(name, path, ITEM, "Activate", GLib.Variant("(ii)", (1000, 24)))
        shown = wait_for(lambda: window_of_width(self.pid, 340), 10)
        if shown and shot_name:
            # The page draws and the window fits its height to it: the picture
            # once the window stands still.
            shown = wait_until_still(lambda: window_of_width(self.pid, 340), 5, still=4) or shown
            self.shot_window(shown[0], shot_name)
        return shown

    def popover_click_primary(self, shown, picture):
        """Clicks the popover's filled button (its one primary button, right of
        the middle, below the free-space bar), found by the accent colour in
        the popover's picture; False when none is drawn."""
        accent = "#4fa9a5" if self.dark else "#0e6f73"
        wid = shown[0]

        def find():
            geometry = window_of_width(self.pid, 340)
            if not geometry:
                return None
            _, (_, _, w, h) = geometry
            subprocess.run(["import", "-window", str(wid), picture], capture_output=True, timeout=20)
            r = subprocess.run(["convert", picture, "-crop", f"{w // 2}x{max(1, h - 90)}+{w // 2}+90",
                                "-fuzz", "4%", "-fill", "black", "+opaque", accent, "-fill", "white", "-opaque",
                                accent, "-trim", "-format", "%w %h %X %Y", "info:"],
                               capture_output=True, text=True, timeout=30)
            bw, bh, bx, by = (int(v) for v in r.stdout.split())
            return (bx, by, bw, bh) if bw >= 20 and bh >= 10 else None

        box = wait_for(find, 10, step=0.3)
        if not box:
            return False
        bx, by, bw, bh = box
        # The box may reach down to the accent-coloured links below the
        # button; the button is its top, about 26 pixels high.
        xdotool("mousemove", "--window", str(wid), str(bx + min(bw, 60) // 2),
                str(by + min(bh, 24) // 2), "click", "1")
        return True

    def stop(self):
        for child in (getattr(self, "driver", None), self.app):
            if child is None:
                continue
            if child.poll() is None:
                child.terminate()
                try:
                    child.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    child.kill()


def desktop_session(env=None):
    """openbox, the tray watcher and the desktop services, with a main loop
    serving the bus; (watcher, services, loop)."""
    from e2elib import FakeWatcher
    start_window_manager(dict(env or os.environ, NO_AT_BRIDGE="1"))
    watcher = FakeWatcher()
    services = FakeDesktopServices()
    loop = GLib.MainLoop()
    threading.Thread(target=loop.run, daemon=True).start()
    return watcher, services, loop
