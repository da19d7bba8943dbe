#!/usr/bin/python3
"""The program on a Wayland compositor (weston, drawn in a window of the
road's X display): the welcome's window is first shown at the height its
page asks for, never shown smaller and grown after, where the compositor,
which placed it for the smaller size, would let it run past the screen's
lower edge; its lower edge lies inside the output. The compositor's output
is read in pictures taken as the program starts; what the page asks for is
read from the page through WebDriver.

GTK 3 learns no work area on Wayland: the output is all it knows. Weston
runs here without its panel, so the output is the work area, as the program
sees it."""
import os
import shutil
import subprocess
import tempfile
import time

from e2elib import BIN, OUT, check, drive, finish, start, start_automated, wait_for
from fixture_home import Home

# The pages' background, which the welcome fills its window with.
PAGE = "#F1F3F4"
# Weston's output, a window on the road's 1280x800 display, tall enough for
# the welcome's first step at the plain text size.
OUTPUT = (1200, 800)


# The height the welcome asks for its step (welcomeHeight in Welcome.jsx):
# its content, the toolbar and the body's padding, between 420 and 860.
ASKED_HEIGHT = """
const content = document.querySelector('.welcome').getBoundingClientRect().height;
return {asked: Math.min(860, Math.max(420, Math.ceil(62 + content + 22))), inner: innerHeight,
        zoom: devicePixelRatio};
"""


def window_box(picture):
    """The box of the page's colour in weston's output: (width, height, its
    lower edge in the output), or None when no window shows. Spots smaller
    than 13 pixels are left out: weston draws the pointer in its corner, and
    its white arrow is near enough the page's colour to stretch the box."""
    w, h = OUTPUT
    r = subprocess.run(["convert", picture, "-crop", f"{w}x{h}+0+0", "+repage", "-fill", "black", "-fuzz", "8%", "+opaque", PAGE, "-fill", "white",
                        "-opaque", PAGE, "-morphology", "Open", "Square:6", "-trim", "-format", "%w %h %Y", "info:"],
                       capture_output=True, text=True, timeout=30)
    try:
        width, height, top = (int(v) for v in r.stdout.split())
    except ValueError:
        return None
    # The pointer's picture alone is no window.
    return (width, height, top + height) if width >= 200 and height >= 200 else None


def main():
    if not check("weston is installed", shutil.which("weston")):
        return
    runtime = tempfile.mkdtemp(prefix="qv-e2e-wayland-")
    os.chmod(runtime, 0o700)
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
    config = os.path.join(runtime, "weston.ini")
    with open(config, "w") as f:
        # No panel, and a plain dark background that nothing takes for the page.
        f.write("[shell]\npanel-position=none\nbackground-image=\nbackground-color=0xff203040\n")
    weston = start(["weston", "--backend=x11-backend.so", f"--width={OUTPUT[0]}",
                    f"--height={OUTPUT[1]}", "--socket=qv-wayland", "--idle-time=0",
                    f"--config={config}"], "weston.log", env)
    socket = os.path.join(runtime, "qv-wayland")
    if not check("weston takes clients", wait_for(lambda: os.path.exists(socket), 15),
                 weston.poll()):
        return
    try:
        run_case("text 1", runtime, (), 1, fits=True)
        # The first step asks for more than the output holds at this size.
        run_case("text 1.25", runtime, ("GDK_DPI_SCALE=1.25",), 1.25, fits=False)
    finally:
        shutil.rmtree(runtime, ignore_errors=True)


def run_case(case, runtime, env, zoom, fits):
    """The welcome shown on weston at the text size `env` sets (`zoom` window
    pixels per page pixel). fits: its first step fits the output, and the
    window is shown at the height the page asked for."""
    home = Home(f"wayland-{case}")
    program_env = dict(home.env(), XDG_RUNTIME_DIR=runtime, WAYLAND_DISPLAY="qv-wayland")
    program_env.pop("DISPLAY", None)
    program_env.update(v.split("=", 1) for v in env)
    log = f"quorvane-{case.replace(' ', '-')}.log"
    program, inspector = start_automated([BIN, "--automation"], log, program_env)
    try:
        boxes = []
        end = time.time() + 15
        # Pictures as fast as they come until the window has stood still a while.
        while time.time() < end and not (len(boxes) >= 8 and boxes[-1] and
                                          len(set(boxes[-8:])) == 1):
            boxes.append(window_box(shot()))
        shown = [b for b in boxes if b]
        check(f"[{case}] the welcome's window is shown", shown,
              open(os.path.join(OUT, log), errors="replace").read()[-400:])
        check(f"[{case}] the welcome's window is first shown at the height it keeps",
              shown and len({b[1] for b in shown}) == 1, shown)
        if fits:
            wd, _ = drive(inspector, program_env, f"webdriver-{case.replace(' ', '-')}.log")
            page = wd.session and wait_for(lambda: wd.script(ASKED_HEIGHT), 20)
            check(f"[{case}] the welcome's window's first height is the height its page asked for",
                  page and shown and shown[0][1] == round(page["asked"] * zoom),
                  {"page": page, "first": shown[:1]})
        # A window that runs past the output is cut at its edge.
        check(f"[{case}] the welcome's window's lower edge lies inside the output",
              shown and max(b[2] for b in shown) < OUTPUT[1], {"output": OUTPUT, "shown": shown[-1:]})
    finally:
        program.terminate()
        program.wait(timeout=10)
        home.remove()
        # Gone from the output before the next case looks at it.
        wait_for(lambda: not window_box(shot()), 10, step=0.2)


def shot():
    picture = os.path.join(OUT, "output.png")
    subprocess.run(["import", "-window", "root", picture], capture_output=True, timeout=20)
    return picture


finish(main)
