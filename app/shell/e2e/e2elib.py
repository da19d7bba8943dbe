#!/usr/bin/python3
"""What every end-to-end road shares: the check counter, waiting, the programs a
road starts, xdotool, a fake tray host on the session bus and a WebDriver
client for WebKitWebDriver.

A road is a script run by scripts/e2e.sh inside its own dbus-run-session and
xvfb-run, as `road.py <quorvane binary> <output folder>`. It imports this
module, calls its checks, and ends with `finish(main)`, which prints
"e2e: N passed, N failed".
"""
import ctypes
import json
import os
import re
import socket
import subprocess
import sys
import time
import traceback
import urllib.error
import urllib.request

from gi.repository import Gio, GLib

BIN, OUT = sys.argv[1], sys.argv[2]
os.makedirs(OUT, exist_ok=True)
RESULTS = []
CHILDREN = []


def check(name, ok, detail=""):
    RESULTS.append(bool(ok))
    line = ("PASS: " if ok else "FAIL: ") + name
    if detail and not ok:
        line += " -- " + str(detail)[:400]
    print(line, flush=True)
    return bool(ok)


def wait_for(fn, timeout, step=0.1):
    end = time.time() + timeout
    while True:
        try:
            value = fn()
        except Exception:  # noqa: BLE001 - a probe that fails means "not yet"
            value = None
        if value or time.time() > end:
            return value
        time.sleep(step)


def wait_until_still(fn, timeout, still=3, step=0.1):
    """Polls fn() until it gave the same value `still` times in a row (a
    window that has stopped moving or resizing, say); that value, or the last
    one when the timeout comes first."""
    end = time.time() + timeout
    last, same = None, 0
    while time.time() <= end:
        try:
            value = fn()
        except Exception:  # noqa: BLE001 - a probe that fails means "not yet"
            value = None
        same = same + 1 if value is not None and value == last else 0
        last = value
        if same >= still - 1:
            break
        time.sleep(step)
    return last


def window_manager_running():
    """True once a window manager has announced itself on the display: the
    root window's _NET_SUPPORTING_WM_CHECK names its window."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XGetWindowProperty.argtypes = [
        ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long, ctypes.c_int,
        ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
        ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
        ctypes.POINTER(ctypes.c_void_p)]
    x11.XFree.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        return False
    try:
        atom = x11.XInternAtom(display, b"_NET_SUPPORTING_WM_CHECK", 1)
        if not atom:
            return False
        kind, fmt, count, after = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
        data = ctypes.c_void_p()
        found = x11.XGetWindowProperty(display, x11.XDefaultRootWindow(display), atom, 0, 1, 0, 0,
                                       ctypes.byref(kind), ctypes.byref(fmt), ctypes.byref(count),
                                       ctypes.byref(after), ctypes.byref(data)) == 0 and count.value > 0
        if data:
            x11.XFree(data)
        return found
    finally:
        x11.XCloseDisplay(display)


def start_window_manager(env=None):
    """Starts openbox and waits until it manages the display."""
    proc = start(["openbox", "--sm-disable"], "openbox.log", env)
    wait_for(window_manager_running, 10, step=0.05)
    return proc


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(args, log_name, env=None):
    log = open(os.path.join(OUT, log_name), "wb")
    proc = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, env=env)
    CHILDREN.append(proc)
    return proc


def read_log(name):
    with open(os.path.join(OUT, name), "rb") as f:
        return f.read().decode("utf-8", "replace")


def descendants(root):
    """The process `root` and every process it started, as pids."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def name_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def mapped_files(pid):
    """The files process `pid` maps, by base name; empty once it has gone."""
    try:
        with open(f"/proc/{pid}/maps") as f:
            return {os.path.basename(line.split(None, 5)[5].strip())
                    for line in f if len(line.split(None, 5)) == 6}
    except OSError:
        return set()


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=10).stdout


def visible_windows(pid):
    """Visible top-level windows of the process: id -> (x, y, width, height)."""
    found = {}
    for wid in xdotool("search", "--onlyvisible", "--pid", str(pid)).split():
        geometry = xdotool("getwindowgeometry", wid)
        pos = re.search(r"Position: (-?\d+),(-?\d+)", geometry)
        size = re.search(r"Geometry: (\d+)x(\d+)", geometry)
        if pos and size:
            found[wid] = tuple(int(v) for v in (*pos.groups(), *size.groups()))
    return found


def window_of_width(pid, width, slack=20):
    for wid, (x, y, w, h) in visible_windows(pid).items():
        if width <= w <= width + slack:
            return wid, (x, y, w, h)
    return None


def picture_of_main_window(pid, path):
    """A picture of the program's main window as the display shows it, window
    buttons included. WebDriver's own screenshot waits for a composited frame,
    which pages drawn by the CPU never send. A missing picture is printed, not
    a failed check."""
    shown = visible_windows(pid)
    # The main window is the program's widest; the popover is 340 wide.
    wide = [wid for wid, (_, _, w, _) in shown.items() if w >= 600]
    if not wide:
        print(f"picture {os.path.basename(path)}: the main window is not shown", flush=True)
        return False
    wid = max(wide, key=lambda k: shown[k][2] * shown[k][3])
    r = subprocess.run(["import", "-window", wid, path], capture_output=True, timeout=20)
    if r.returncode != 0:
        print(f"picture {os.path.basename(path)}: {r.stderr.decode(errors='replace')}", flush=True)
    return r.returncode == 0


# --- A fake tray host -------------------------------------------------------------

WATCHER_XML = """<node><interface name='org.kde.StatusNotifierWatcher'>
  <method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>
  <method name='RegisterStatusNotifierHost'><arg name='service' type='s' direction='in'/></method>
  <property name='RegisteredStatusNotifierItems' type='as' access='read'/>
  <property name='IsStatusNotifierHostRegistered' type='b' access='read'/>
  <property name='ProtocolVersion' type='i' access='read'/>
  <signal name='StatusNotifierItemRegistered'><arg name='service' type='s'/></signal>
</interface></node>"""


class FakeWatcher:
    def __init__(self):
        self.items = []  # (bus name, object path)
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
        self.bus.register_object("/StatusNotifierWatcher", node.interfaces[0], self.on_call,
                                 self.on_get, None)
        Gio.bus_own_name_on_connection(self.bus, "org.kde.StatusNotifierWatcher",
                                       Gio.BusNameOwnerFlags.NONE, None, None)

    def on_call(self, bus, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            # A bus name, or an object path on the caller's connection.
            item = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
            self.items.append(item)
            bus.emit_signal(None, path, iface, "StatusNotifierItemRegistered",
                            GLib.Variant("(s)", (item[0],)))
        invocation.return_value(None)

    def on_get(self, bus, sender, path, iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [i[0] for i in self.items])
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def call(self, name, path, iface, method, args, reply_type=None):
        reply = self.bus.call_sync(name, path, iface, method, args,
                                   GLib.VariantType(reply_type) if reply_type else None,
                                   Gio.DBusCallFlags.NONE, 10000, None)
        return reply.unpack() if reply is not None else None


# --- WebDriver over HTTP ---------------------------------------------------------

class WebDriver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def request(self, method, path, body=None, timeout=30):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{method} {path}: {e.code} {e.read().decode('utf-8', 'replace')}")

    def start(self):
        value = self.request("POST", "/session", {"capabilities": {"alwaysMatch": {}}}, timeout=60)
        self.session = value["sessionId"]

    def s(self, method, path, body=None, timeout=30):
        return self.request(method, f"/session/{self.session}{path}", body, timeout)

    def script(self, source, *args):
        return self.s("POST", "/execute/sync", {"script": source, "args": list(args)})

    def async_script(self, source, *args):
        return self.s("POST", "/execute/async", {"script": source, "args": list(args)})

    def call(self, cmd, args=None):
        """One command through the page's bridge object, as the pages make it."""
        return self.async_script(
            "const done = arguments[arguments.length - 1];"
            "window.__quorvane.invoke(arguments[0], arguments[1]).then("
            "  (value) => done({ok: true, value}),"
            "  (error) => done({ok: false, error: String(error && error.message || error)}));",
            cmd, args if args is not None else {})


# The pages refuse a click on a button that cleans, looks, grants access or turns on automatic
# cleaning within a second (and the desktop's double-click time) of its appearing, the second
# click of a double-click meant for the button before it, and draw it inactive (aria-disabled)
# meanwhile; a road's click on one waits until it looks ready, as a person who reads the step
# first would, for PAST_GUARD_S at most.
PAST_GUARD_S = 6


def click_element(wd, element):
    """A WebDriver click (a real pointer event) on the element, past the guard
    when the element is a guarded button."""
    if wd.script("return !!arguments[0].closest('[data-guarded]');", element):
        wait_for(lambda: wd.script("return !arguments[0].closest('[aria-disabled=true]');", element),
                 PAST_GUARD_S, step=0.05)
    wd.s("POST", f"/element/{element[next(iter(element))]}/click", {})


def start_automated(command, log_name, env):
    """Starts the program (`command` holds its path) with WebKit's remote
    automation on a free port; returns the process and that port."""
    inspector = free_port()
    process = start(command, log_name, dict(env, WEBKIT_INSPECTOR_SERVER=f"127.0.0.1:{inspector}"))
    return process, inspector


def drive(inspector, env, log_name="webdriver.log"):
    """WebKitWebDriver on the pages of the program automated at `inspector`:
    the client and the WebKitWebDriver process. The client's session is
    started, or None when the program could not be reached in 30 s."""
    port = free_port()
    process = start(["WebKitWebDriver", f"--port={port}", f"--target=127.0.0.1:{inspector}"],
                    log_name, env)
    wd = WebDriver(port)
    wait_for(lambda: wd.start() or True, 30, step=0.5)
    return wd, process


def finish(main):
    """Runs a road's main, ends every child it started and prints the summary."""
    try:
        main()
    except Exception:  # noqa: BLE001 - every fault is one failed check
        traceback.print_exc(file=sys.stdout)
        RESULTS.append(False)
    finally:
        for child in CHILDREN:
            if child.poll() is None:
                child.terminate()
                try:
                    child.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    child.kill()
    passed = sum(RESULTS)
    print(f"e2e: {passed} passed, {len(RESULTS) - passed} failed", flush=True)
    sys.exit(0 if all(RESULTS) and RESULTS else 1)


# --- Pictures straight from the X server ---------------------------------------------

class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int), ("red_mask", ctypes.c_ulong),
                ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong), ("obdata", ctypes.c_void_p),
                ("create_image", ctypes.c_void_p), ("destroy_image", ctypes.c_void_p)]


class WindowPictures:
    """Pictures of a window read from the X server by XGetImage: a few
    milliseconds each, so a road can look at a window every 100 ms, which
    ImageMagick's `import` (a process per picture) cannot. A window that is
    gone or not shown gives None, never an X error that ends the road."""

    ZPIXMAP = 2

    def __init__(self):
        x11 = ctypes.CDLL("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XGetImage.restype = ctypes.POINTER(_XImage)
        x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                  ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x11.XGetGeometry.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                     ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                                     ctypes.POINTER(ctypes.c_uint), ctypes.POINTER(ctypes.c_uint),
                                     ctypes.POINTER(ctypes.c_uint), ctypes.POINTER(ctypes.c_uint)]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XSetErrorHandler.restype = ctypes.c_void_p
        handler_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
        # X errors (a window gone between two pictures) are answered by None.
        self._on_error = handler_type(lambda display, event: 0)
        x11.XSetErrorHandler(ctypes.cast(self._on_error, ctypes.c_void_p))
        self.x11 = x11
        self.display = x11.XOpenDisplay(None)
        self._destroy = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(_XImage))

    def size(self, wid):
        root, x, y = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_int()
        w, h, border, depth = ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint()
        if not self.x11.XGetGeometry(self.display, int(wid), ctypes.byref(root), ctypes.byref(x),
                                     ctypes.byref(y), ctypes.byref(w), ctypes.byref(h),
                                     ctypes.byref(border), ctypes.byref(depth)):
            return None
        return w.value, h.value

    def take(self, wid):
        """The window's picture as (width, height, bytes per row, B G R X bytes), or None."""
        size = self.size(wid)
        if not size or not size[0] or not size[1]:
            return None
        image = self.x11.XGetImage(self.display, int(wid), 0, 0, size[0], size[1],
                                   0xFFFFFFFF, self.ZPIXMAP)
        self.x11.XSync(self.display, 0)
        if not image:
            return None
        try:
            i = image.contents
            if i.bits_per_pixel != 32:
                return None
            data = ctypes.string_at(i.data, i.bytes_per_line * i.height)
            return i.width, i.height, i.bytes_per_line, data
        finally:
            self._destroy(image.contents.destroy_image)(image)
