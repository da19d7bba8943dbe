#!/usr/bin/python3
"""A desktop panel for the roads: a dock window across the top of the screen,
`fake_panel.py HEIGHT`, that reserves its height with a strut as a real
panel does, so the window manager's work area starts below it. Prints
"panel <window id>" once it stands."""
import subprocess
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402 - after the version is chosen

height = int(sys.argv[1])
width = Gdk.Screen.get_default().get_width()
window = Gtk.Window()
window.set_type_hint(Gdk.WindowTypeHint.DOCK)
window.set_decorated(False)
window.move(0, 0)
window.set_default_size(width, height)
window.realize()
xid = str(window.get_window().get_xid())
# Set before the window is mapped, so the window manager reads them at once.
subprocess.run(["xprop", "-id", xid, "-f", "_NET_WM_STRUT_PARTIAL", "32c", "-set", "_NET_WM_STRUT_PARTIAL",
                f"0,0,{height},0,0,0,0,0,0,{width - 1},0,0"], check=True)
subprocess.run(["xprop", "-id", xid, "-f", "_NET_WM_STRUT", "32c", "-set", "_NET_WM_STRUT", f"0,0,{height},0"],
               check=True)
window.show_all()
print("panel", xid, flush=True)
Gtk.main()
