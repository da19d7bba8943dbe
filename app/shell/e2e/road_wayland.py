#!/usr/bin/python3
"""The program on a Wayland compositor (weston, drawn in a window of the
road's X display): the welcome's window is first shown at the height its
page asks for, never shown smaller and grown after, where the compositor,
which placed it for the smaller size, would let it run past the screen's
lower edge. The compositor's output is read in pictures taken as the program
starts."""
import os
import shutil
import subprocess
import tempfile
import time

from e2elib import BIN, OUT, check, finish, start, wait_for
from fixture_home import Home

# The pages' background, which the welcome fills its window with.
PAGE = "#F1F3F4"
# Weston's output, a window on the road's 1280x800 display.
OUTPUT = (1200, 760)
# Weston's panel along the output's top.
PANEL = 32


def window_box(picture):
    """The box of the page's colour in weston's output below its panel:
    (width, height), or None when no window shows."""
    w, h = OUTPUT
    r = subprocess.run(["convert", picture, "-crop", f"{w}x{h - PANEL}+0+{PANEL}", "+repage",
                        "-fill", "black", "-fuzz", "8%", "+opaque", PAGE, "-fill", "white",
                        "-opaque", PAGE, "-trim", "-format", "%w %h", "info:"],
                       capture_output=True, text=True, timeout=30)
    try:
        width, height = (int(v) for v in r.stdout.split())
    except ValueError:
        return None
    # The pointer's picture alone is no window.
    return (width, height) if width >= 200 and height >= 200 else None


def main():
    if not check("weston is installed", shutil.which("weston")):
        return
    runtime = tempfile.mkdtemp(prefix="qv-e2e-wayland-")
    os.chmod(runtime, 0o700)
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
    weston = start(["weston", "--backend=x11-backend.so", f"--width={OUTPUT[0]}",
                    f"--height={OUTPUT[1]}", "--socket=qv-wayland", "--idle-time=0"],
                   "weston.log", env)
    socket = os.path.join(runtime, "qv-wayland")
    if not check("weston takes clients", wait_for(lambda: os.path.exists(socket), 15),
                 weston.poll()):
        return
    home = Home("wayland")
    program_env = dict(home.env(), XDG_RUNTIME_DIR=runtime, WAYLAND_DISPLAY="qv-wayland")
    program_env.pop("DISPLAY", None)
    program = start([BIN], "quorvane.log", program_env)
    try:
        boxes = []
        end = time.time() + 15
        # Pictures as fast as they come until the window has stood still a while.
        while time.time() < end and not (len(boxes) >= 8 and boxes[-1] and
                                          len(set(boxes[-8:])) == 1):
            picture = os.path.join(OUT, "output.png")
            subprocess.run(["import", "-window", "root", picture], capture_output=True,
                           timeout=20)
            boxes.append(window_box(picture))
        shown = [b for b in boxes if b]
        check("the welcome's window is shown", shown, open(os.path.join(OUT, "quorvane.log"),
                                                          errors="replace").read()[-400:])
        check("the welcome's window is first shown at the height its page asks for",
              shown and len({b[1] for b in shown}) == 1, shown)
    finally:
        program.terminate()
        program.wait(timeout=10)
        home.remove()
        shutil.rmtree(runtime, ignore_errors=True)


finish(main)
