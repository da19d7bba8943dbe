#!/usr/bin/python3
"""The program on a Linux desktop: what it says without a display, the tray
item's symbolic icon and its theme folder, a desktop without any tray host,
the main window's drag region (a move only while the button is held, a double
press maximises and restores), the window buttons where the desktop's layout
puts them, the popover sized before it shows and closed by Escape, and
xfce4-panel's status tray as a real host when it can run here."""
import os
import sqlite3
import subprocess
import tempfile
import threading
import time

from gi.repository import GLib

from e2elib import (BIN, OUT, check, drive, FakeWatcher, finish, read_log, start, start_automated,
                    start_window_manager, visible_windows, wait_for, wait_until_still, window_of_width,
                    xdotool)

ITEM = "org.kde.StatusNotifierItem"


def fresh_env(**extra):
    home = tempfile.mkdtemp(prefix="qv-e2e-desktop-")
    env = dict(os.environ, HOME=home, NO_AT_BRIDGE="1", GTK_USE_PORTAL="0",
               XDG_CONFIG_HOME=os.path.join(home, ".config"), **extra)
    env.pop("XDG_DATA_HOME", None)
    return env


def welcomed_home(env):
    """A data folder whose welcome is finished, so only the tray icon shows at start."""
    folder = os.path.join(env["HOME"], ".local/share/com.veltrano.quorvane")
    os.makedirs(folder, mode=0o700)
    db = sqlite3.connect(os.path.join(folder, "quorvane.db"))
    db.execute("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)")
    db.execute("INSERT INTO meta VALUES ('welcomed', '1')")
    db.commit()
    db.close()


def window_state(wid):
    return subprocess.run(["xprop", "-id", wid, "_NET_WM_STATE"], capture_output=True,
                          text=True, timeout=10).stdout


def geometry(wid):
    found = {}
    out = xdotool("getwindowgeometry", wid)
    for line in out.splitlines():
        if "Position:" in line:
            x, y = line.split("Position:")[1].split("(")[0].strip().split(",")
            found["pos"] = (int(x), int(y))
        if "Geometry:" in line:
            w, h = line.split("Geometry:")[1].strip().split("x")
            found["size"] = (int(w), int(h))
    return found.get("pos"), found.get("size")


def no_display_checks(env):
    bare = {k: v for k, v in env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    r = subprocess.run([BIN], env=bare, capture_output=True, text=True, timeout=20)
    check("without a display the program says it needs a desktop session and exits 1",
          r.returncode == 1 and "Quorvane needs a desktop session" in r.stderr,
          (r.returncode, r.stderr))
    r = subprocess.run([BIN, "--help"], env=bare, capture_output=True, text=True, timeout=20)
    check("--help prints the usage without a display",
          r.returncode == 0 and r.stdout.startswith("Usage: quorvane"), (r.returncode, r.stdout))


def no_host_checks():
    """No StatusNotifierWatcher on the bus: one line on stderr and the main window."""
    env = fresh_env()
    welcomed_home(env)
    app = start([BIN], "no-host.log", env)
    main = wait_for(lambda: window_of_width(app.pid, 920), 20)
    check("without a tray host the main window opens at start, though welcomed", main, main)
    time.sleep(0.5)
    log = read_log("no-host.log")
    check("and the program says so once on standard error",
          log.count("no tray host is running") == 1, log[-400:])
    # A host that appears later still gets the icon.
    watcher = FakeWatcher()
    check("a tray host that appears later gets the icon", wait_for(lambda: watcher.items, 10),
          watcher.items)
    app.terminate()
    app.wait(timeout=10)
    return watcher


def drag_checks(app):
    found = wait_for(lambda: window_of_width(app.pid, 920), 20)
    if not check("the main window opens on the welcome", found, visible_windows(app.pid)):
        return
    wid = found[0]
    # The page draws its toolbar and the welcome sets the window's height,
    # which may make the window manager move it: start once it stays put.
    wait_until_still(lambda: geometry(wid), 15, still=5, step=0.25)
    # The welcome is nearly as tall as the screen: start where the whole
    # window fits, so the window manager has no reason to move it itself.
    xdotool("windowmove", wid, "100", "0")
    (x0, y0), _ = wait_until_still(lambda: geometry(wid), 5)
    # The empty start of the toolbar, a drag region of its own; the buttons sit
    # at the end in GTK's default layout.
    px, py = x0 + 60, y0 + 20
    xdotool("mousemove", str(px), str(py))
    xdotool("click", "1")
    time.sleep(0.4)
    xdotool("mousemove", str(px + 150), str(py + 120))
    time.sleep(0.6)
    pos, _ = geometry(wid)
    check("a plain click on the drag region moves nothing, even when the pointer moves after",
          pos == (x0, y0), (pos, (x0, y0)))

    xdotool("mousemove", str(px), str(py))
    time.sleep(0.2)
    xdotool("mousedown", "1")
    time.sleep(0.3)
    trail = []
    for step in range(1, 11):
        xdotool("mousemove", str(px + 12 * step), str(py + 8 * step))
        time.sleep(0.05)
        trail.append(geometry(wid)[0])
    time.sleep(0.3)
    xdotool("mouseup", "1")
    time.sleep(0.5)
    moved, _ = geometry(wid)
    check("held and moved, the window follows the pointer",
          moved and abs(moved[0] - x0 - 120) <= 30 and abs(moved[1] - y0 - 80) <= 30,
          (moved, (x0, y0), trail))
    xdotool("mousemove", str(px + 300), str(py + 200))
    time.sleep(0.6)
    after, _ = geometry(wid)
    check("once the button is let go the window stays", after == moved, (after, moved))

    (x1, y1), size1 = geometry(wid)
    xdotool("mousemove", str(x1 + 60), str(y1 + 20))
    time.sleep(0.2)
    # A double press is two presses within the double-click time by the X
    # server's clock; on a loaded machine xdotool itself can be held between
    # them past it, and the two are then two plain clicks, which move nothing
    # (above): the pair is pressed again, as a user would.
    for tries in range(1, 4):
        xdotool("click", "--repeat", "2", "--delay", "80", "1")
        maxed = wait_for(lambda: "_NET_WM_STATE_MAXIMIZED_HORZ" in window_state(wid), 5)
        if maxed:
            break
    check("a double press maximises", maxed, (window_state(wid), tries))
    (x2, y2), _ = geometry(wid)
    time.sleep(1.0)  # the page lays itself out at the new size
    xdotool("mousemove", str(x2 + 60), str(y2 + 20))
    time.sleep(0.3)
    xdotool("click", "--repeat", "2", "--delay", "80", "1")
    restored = wait_for(lambda: "_NET_WM_STATE_MAXIMIZED_HORZ" not in window_state(wid), 5)
    check("a second double press restores it", restored and geometry(wid)[1] == size1,
          (window_state(wid), geometry(wid), size1))


def tray_checks(watcher, app):
    name, path = watcher.items[-1]
    props = watcher.call(name, path, "org.freedesktop.DBus.Properties", "GetAll",
                         GLib.Variant("(s)", (ITEM,)), "(a{sv})")[0]
    theme = props.get("IconThemePath", "")
    check("the item offers a symbolic icon name", props.get("IconName") ==
          "com.veltrano.quorvane-symbolic", props.get("IconName"))
    files = sorted(os.listdir(theme)) if theme and os.path.isdir(theme) else []
    check("its theme path holds both symbolic pictures",
          "com.veltrano.quorvane-symbolic.svg" in files and
          "com.veltrano.quorvane-news-symbolic.svg" in files and os.path.isfile(os.path.join(
              theme, "hicolor/symbolic/apps/com.veltrano.quorvane-symbolic.svg")), (theme, files))
    sizes = sorted((w, h) for (w, h, _) in props["IconPixmap"])
    check("the drawn pictures stay for hosts that read only pixmaps", sizes == [(16, 16), (32, 32)],
          sizes)
    if len(files) >= 2:
        rest = open(os.path.join(theme, "com.veltrano.quorvane-symbolic.svg")).read()
        news = open(os.path.join(theme, "com.veltrano.quorvane-news-symbolic.svg")).read()
        check("the two states are different pictures", rest != news and "rotate" in news)


def popover_checks(watcher, app):
    name, path = watcher.items[-1]
    shown = {}

    def first_sight():
        found = window_of_width(app.pid, 340)
        if found and "first" not in shown:
            shown["first"] = found[1]
        return found

    watcher.call(name, path, ITEM, "Activate", GLib.Variant("(ii)", (900, 24)))
    deadline = time.time() + 10
    while time.time() < deadline and not first_sight():
        time.sleep(0.01)
    first = shown.get("first")
    time.sleep(1.0)
    later = window_of_width(app.pid, 340)
    check("the popover shows at its page's size from the first moment, never at 340 x 300",
          first and later and first[3] != 300, (first, later))
    if later:
        subprocess.run(["import", "-window", later[0], os.path.join(OUT, "popover.png")],
                       capture_output=True, timeout=20)
        xdotool("key", "Escape")
        check("Escape closes the popover", wait_for(lambda: not window_of_width(app.pid, 340), 5))


def layout_checks(env):
    """Buttons at the start, as the desktop's layout says; the page keeps room there."""
    os.makedirs(os.path.join(env["XDG_CONFIG_HOME"], "gtk-3.0"), exist_ok=True)
    with open(os.path.join(env["XDG_CONFIG_HOME"], "gtk-3.0/settings.ini"), "w") as f:
        f.write("[Settings]\ngtk-decoration-layout=close,maximize:\n")
    app, inspector = start_automated([BIN, "--automation"], "layout.log", env)
    wd, _ = drive(inspector, env)
    if not check("WebKitWebDriver reaches the program", wd.session):
        return
    room = wait_for(lambda: wd.script(
        "const s = getComputedStyle(document.querySelector('.toolbar'));"
        "return s.paddingLeft !== '' && [s.paddingLeft, s.paddingRight];"), 20)
    check("two buttons at the start: the toolbar leaves their room there and none at the end",
          room and room[1] == "14px" and 40 <= int(float(room[0][:-2])) <= 100, room)
    app.terminate()
    app.wait(timeout=10)


def bus_has(name):
    from gi.repository import Gio
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "NameHasOwner", GLib.Variant("(s)", (name,)), GLib.VariantType("(b)"),
                          0, 5000, None)
    return reply.unpack()[0]


def box_of(args):
    r = subprocess.run(["convert", *args, "-trim", "-format", "%w %h %X %Y", "info:"],
                       capture_output=True, text=True, timeout=30)
    w, h, x, y = r.stdout.split()
    return int(x), int(y), int(w), int(h)


def root_picture(path):
    subprocess.run(["import", "-window", "root", path], capture_output=True, timeout=30)
    return path


def same_pictures(a, b):
    """True when the two pictures have no pixel that differs."""
    r = subprocess.run(["compare", "-metric", "AE", a, b, "null:"], capture_output=True, text=True,
                       timeout=30)
    return r.stderr.strip() == "0"


def settled_root_picture(path, timeout=10):
    """A picture of the whole screen once two taken in turn are alike: what
    was being drawn has been drawn."""
    previous = path + ".previous.png"
    root_picture(previous)

    def settled():
        root_picture(path)
        if same_pictures(previous, path):
            return True
        os.replace(path, previous)
        return False

    wait_for(settled, timeout, step=0.2)
    if not os.path.exists(path):
        os.replace(previous, path)
    elif os.path.exists(previous):
        os.remove(previous)
    return path


def icon_box(before, after):
    """Where the icon came: of what differs between two screenshots (the
    tray grows and moves its neighbours), the part drawn bright on the dark
    panel. (x, y, w, h)."""
    x, y, w, h = box_of([before, after, "-compose", "difference", "-composite",
                         "-threshold", "8%"])
    ix, iy, iw, ih = box_of([after, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-threshold", "70%"])
    return x + ix, y + iy, iw, ih


XFCONFD = "/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd"
XFCE_PANEL = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="26"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
"""


def xfce_checks():
    """xfce4-panel's status tray as the real tray host. Runs before any fake
    host exists: both would want the watcher's name."""
    if not (os.path.exists("/usr/bin/xfce4-panel") and os.path.exists(XFCONFD)):
        check("xfce4-panel and its settings daemon are installed (bash scripts/deps.sh --tests)", False)
        return
    env = fresh_env()
    # One panel along the top holding only the status tray, so nothing else
    # on it changes while the checks look for the icon.
    channel = os.path.join(env["XDG_CONFIG_HOME"], "xfce4/xfconf/xfce-perchannel-xml")
    os.makedirs(channel)
    with open(os.path.join(channel, "xfce4-panel.xml"), "w") as f:
        f.write(XFCE_PANEL)
    # The settings daemon reads the panel's settings from our configuration
    # folder only when it runs with our environment, not the bus's.
    start([XFCONFD], "xfconfd.log", env)
    wait_for(lambda: bus_has("org.xfce.Xfconf"), 10)
    panel = start(["xfce4-panel", "--disable-wm-check"], "xfce4-panel.log", env)
    if not wait_for(lambda: bus_has("org.kde.StatusNotifierWatcher"), 40, step=0.5):
        print("SKIP: xfce4-panel's status tray did not register as a StatusNotifierWatcher here; "
              "the fake host stands in", flush=True)
        panel.terminate()
        return
    before = settled_root_picture(os.path.join(OUT, "xfce-before.png"))
    welcomed_home(env)
    app = start([BIN], "xfce-quorvane.log", env)
    item = f"org.kde.StatusNotifierItem-{app.pid}-1"

    def registered():
        from gi.repository import Gio
        bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        reply = bus.call_sync("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                              "org.freedesktop.DBus.Properties", "Get",
                              GLib.Variant("(ss)", ("org.kde.StatusNotifierWatcher",
                                                    "RegisteredStatusNotifierItems")),
                              GLib.VariantType("(v)"), 0, 5000, None)
        return any(item in entry for entry in reply.unpack()[0])

    if not check("xfce4-panel's status tray registers the icon", wait_for(registered, 30),
                 read_log("xfce-quorvane.log")[-300:]):
        return
    after = os.path.join(OUT, "xfce-after.png")
    seen = {}

    def icon_drawn():
        seen["box"] = box = icon_box(before, root_picture(after))
        return 8 <= box[2] <= 64 and 8 <= box[3] <= 64 and box[1] < 60

    if not check("the panel draws the icon", wait_for(icon_drawn, 15, step=0.3), seen.get("box")):
        return
    # Where it stays once the tray has finished drawing.
    box = icon_box(before, settled_root_picture(after))
    cx, cy = box[0] + box[2] // 2, box[1] + box[3] // 2
    xdotool("mousemove", str(cx), str(cy))
    time.sleep(0.3)
    xdotool("click", "1")
    popover = wait_for(lambda: window_of_width(app.pid, 340), 10)
    if not popover:
        # On a loaded machine (two cores, a load of 30) a first click went
        # unanswered: the panel showed the icon's tooltip and no popover
        # came in 10 s. A user clicks again.
        xdotool("click", "1")
        popover = wait_for(lambda: window_of_width(app.pid, 340), 20)
    # Centred under the icon, unless that would leave the screen.
    check("a left click on it opens the popover under it",
          popover and popover[1][0] <= cx <= popover[1][0] + 340 and
          cy <= popover[1][1] <= cy + 60, (popover, (cx, cy)))
    # For the picture: once the page's first painting is on the screen.
    settled_root_picture(os.path.join(OUT, "xfce-popover.png"))
    xdotool("key", "Escape")
    wait_for(lambda: not window_of_width(app.pid, 340), 5)
    plain = settled_root_picture(os.path.join(OUT, "xfce-plain.png"))
    xdotool("mousemove", str(cx), str(cy))
    xdotool("click", "3")
    shot = os.path.join(OUT, "xfce-menu.png")
    # The panel draws our exported menu as a popup under the icon: four rows
    # (three entries and a separator), each about 25 px. The screenshot shows
    # its texts.
    seen = {}

    def menu_drawn():
        seen["menu"] = menu = box_of([plain, root_picture(shot), "-compose", "difference",
                                      "-composite", "-threshold", "8%"])
        return menu[1] <= cy + 30 and 60 <= menu[3] <= 140 and menu[2] >= 100

    check("a right click opens the panel's menu of the icon, four entries tall",
          wait_for(menu_drawn, 10, step=0.3), seen.get("menu"))
    xdotool("key", "Escape")
    app.terminate()
    app.wait(timeout=10)
    panel.terminate()
    panel.wait(timeout=10)
    wait_for(lambda: not bus_has("org.kde.StatusNotifierWatcher"), 10)


def main():
    env = fresh_env()
    no_display_checks(env)
    start_window_manager(env)
    loop = GLib.MainLoop()
    threading.Thread(target=loop.run, daemon=True).start()
    xfce_checks()

    watcher = no_host_checks()

    app = start([BIN], "quorvane.log", env)
    if not check("the tray host sees the icon", wait_for(lambda: len(watcher.items) >= 2, 20),
                 watcher.items):
        return
    tray_checks(watcher, app)
    drag_checks(app)
    popover_checks(watcher, app)
    app.terminate()
    app.wait(timeout=10)
    layout_checks(fresh_env())


finish(main)
