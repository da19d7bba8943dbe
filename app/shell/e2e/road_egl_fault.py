#!/usr/bin/python3
"""The program's own EGL vendor failing, as a WebKitGTK update or a broken
install could make it fail: in every case the user still sees the pages, and
standard error says why. Each case runs a copy of the program in a folder of
its own, beside the vendor it finds there:

- unloadable: a vendor library that is an empty file; the program does not
  name it and EGL is the system's (Mesa) as before;
- no display: a vendor that loads but whose displays fail; Mesa's vendor,
  listed after it, answers in the program and in the web process;
- other release: the real vendor, with WebKitGTK taken for a release it was
  not proven with (the test-only QV_E2E_WEBKIT_RELEASE, read under
  --automation alone); the vendor is not named;
- web process ends: vendors that end WebKit's web process, as a release
  asking them for more than they answer would: at initialisation (a vendor
  without GL, and one that hands every call to Mesa's), where the display is
  made (one that hands every call to Mesa's), and after the first drawing
  (the real vendor, the web process ended from outside by SIGABRT); the
  program starts again without the vendor and the pages are drawn.

The faulty vendors are built beside the program (build*/app/shell/egl-faults/).
The other cases take WebKitGTK for the release the vendor was proven with, so
they try its fall-backs whichever release the machine has.
"""
import os
import re
import shutil
import signal
import subprocess
import tempfile

from e2elib import (BIN, OUT, check, descendants, finish, mapped_files, name_of,
                    picture_of_main_window, read_log, wait_for)
from fixture_home import Home, Program, desktop_session

HERE = os.path.dirname(os.path.realpath(BIN))
FAULTS = os.path.join(HERE, "egl-faults")
VENDOR_FILE = "qv_egl_none.json"
VENDOR_LIBRARY = "libqv_egl_none.so"
GL_DRIVER = re.compile(r"_dri\.so$|^libgallium|^libLLVM")


def proven_release():
    """The release the vendor was proven with, as the shell's rules name it."""
    rules = os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "rules", "no_gl.h")
    with open(rules) as f:
        found = re.search(r"kEglStandInProvenWith\{(\d+), (\d+)\}", f.read())
    return f"{found.group(1)}.{found.group(2)}"


def program_folder(case, library):
    """A copy of the program with its vendor file and `library` (a path, or
    None for an empty file) beside it."""
    folder = tempfile.mkdtemp(prefix=f"qv-e2e-egl-{case}-")
    shutil.copy2(BIN, os.path.join(folder, "quorvane"))
    shutil.copy2(os.path.join(HERE, VENDOR_FILE), os.path.join(folder, VENDOR_FILE))
    target = os.path.join(folder, VENDOR_LIBRARY)
    if library is None:
        open(target, "wb").close()
    else:
        shutil.copy2(library, target)
    return folder


def running(folder, env=()):
    """The command put in front of Program's own: runs the copy in `folder`
    instead of the built program, with `env` added."""
    return ("env", *env, "sh", "-c", 'shift; exec "$0" "$@"', os.path.join(folder, "quorvane"))


def pages_drawn(case, program):
    """The pages are there for WebDriver, and the main window's picture is
    not one flat colour."""
    check(f"[{case}] WebDriver reaches the pages", program.ready)
    drawn = program.ready and wait_for(lambda: program.has("#root > *"), 20)
    check(f"[{case}] the main window's page has content", drawn)
    picture = os.path.join(OUT, f"{case}.png")

    def spread():
        """How far the middle of the window's picture is from one flat colour."""
        if not picture_of_main_window(program.pid, picture):
            return None
        # The middle of the window, where the page's heading is: a blank page
        # there is one flat colour, whatever the window's frame shows.
        found = subprocess.run(["convert", picture, "-gravity", "center", "-crop", "60%x40%+0+0",
                                "+repage", "-format", "%[fx:standard_deviation]", "info:"],
                               capture_output=True, text=True, timeout=30).stdout.strip()
        return float(found) if found else None

    # A window shown a moment ago may not have drawn its page yet.
    seen = []
    wait_for(lambda: seen.append(spread()) or (seen[-1] or 0) > 0.02, 20, step=1)
    check(f"[{case}] the main window shows the page (its middle is not blank)",
          (seen[-1] or 0) > 0.02, seen[-3:])


def processes(program):
    """Each of the program's processes by name, with the files it maps."""
    return {f"{name_of(p)}:{p}": mapped_files(p) for p in descendants(program.pid)}


def web_processes(program):
    return {k: v for k, v in processes(program).items() if k.startswith("WebKitWebProces")}


ENDED = "the pages' web process ended unexpectedly while the program's own EGL vendor"
STARTED_AGAIN = "started again without the program's own EGL vendor"


def after_the_end(case, program):
    """Waits until the program has seen its web process end, then, once it
    has started again, drives the new program's pages."""
    ended = wait_for(lambda: ENDED in read_log(program.log), 30)
    check(f"[{case}] the program sees the web process end", ended, read_log(program.log)[-600:])
    again = ended and wait_for(lambda: STARTED_AGAIN in read_log(program.log), 15)
    check(f"[{case}] the program starts again without its own vendor", again,
          read_log(program.log)[-600:])
    # Started again through /proc/self/exe, a process is named "exe" unless
    # the program names itself back.
    check(f"[{case}] started again, the program keeps its name and process",
          again and wait_for(lambda: name_of(program.pid) == "quorvane", 5), name_of(program.pid))
    if getattr(program, "driver", None) is not None:
        program.driver.terminate()
    program.connect()


def end_drawing_web_processes(case, program):
    """Ends the web processes that use the vendor, as a crash would."""
    ends = [p for p in descendants(program.pid)
            if name_of(p).startswith("WebKitWebProces") and VENDOR_LIBRARY in mapped_files(p)]
    check(f"[{case}] a web process with the vendor draws the pages", ends)
    for pid in ends:
        os.kill(pid, signal.SIGABRT)


def run_case(case, watcher, library, says, env=(), vendor_in_use=False, expect=None, ends=None):
    """`ends`: None when no web process ends; "at start" when one ends as it
    starts; "after drawing" to end the drawing web process once the pages are
    drawn."""
    # A web process that ends as it starts takes the welcome's main window,
    # shown as the program starts, with it.
    home = Home(f"egl-{case}", welcomed=ends != "at start")
    folder = program_folder(case, library)
    program = Program(home, watcher, f"egl-{case}", wrap=running(folder, env),
                      connect=ends != "at start")
    try:
        if ends == "after drawing":
            pages_drawn(f"{case}, before", program)
            end_drawing_web_processes(case, program)
        if ends:
            after_the_end(case, program)
        pages_drawn(case, program)
        log = read_log(program.log)
        check(f"[{case}] standard error says why: \"{says}\"", says in log, log[-600:])
        maps = processes(program)
        with_vendor = sorted(k for k, files in maps.items() if VENDOR_LIBRARY in files)
        if vendor_in_use:
            check(f"[{case}] the program's own vendor is loaded", with_vendor, sorted(maps))
        else:
            check(f"[{case}] no process loads the program's own vendor", not with_vendor, with_vendor)
        if expect:
            expect(program)
    finally:
        program.app.terminate()
        try:
            program.app.wait(timeout=10)
        except subprocess.TimeoutExpired:
            program.app.kill()
        if getattr(program, "driver", None) is not None:
            program.driver.terminate()
        home.remove()
        shutil.rmtree(folder, ignore_errors=True)


def mesa_answers_in_the_web_process(program):
    webs = web_processes(program)
    check("[no display] Mesa's GL driver answers in the web process, after the vendor",
          any(any(GL_DRIVER.search(f) for f in files) and VENDOR_LIBRARY in files
              for files in webs.values()), {k: sorted(f for f in v if "EGL" in f or "dri" in f)
                                            for k, v in webs.items()})


def the_new_web_process_is_without_the_vendor(program):
    webs = web_processes(program)
    check("the web process drawing the pages runs without the vendor",
          webs and not any(VENDOR_LIBRARY in files for files in webs.values()), sorted(webs))


def main():
    watcher, _, loop = desktop_session()
    try:
        proven = (f"QV_E2E_WEBKIT_RELEASE={proven_release()}",)
        run_case("unloadable", watcher, None, "the program's own EGL vendor cannot be loaded",
                 env=proven)
        faulty = {fault: os.path.join(FAULTS, fault, VENDOR_LIBRARY)
                  for fault in ("no_display", "ends_web_process", "at_display", "at_initialize")}
        if not check("the faulty vendors are built beside the program",
                     all(os.path.exists(f) for f in faulty.values()), FAULTS):
            return
        no_display = faulty["no_display"]
        run_case("no display", watcher, no_display, "the program's own EGL vendor gave no display",
                 env=proven, vendor_in_use=True, expect=mesa_answers_in_the_web_process)
        run_case("other release", watcher, os.path.join(HERE, VENDOR_LIBRARY),
                 "WebKitGTK 1.0 is not the release the program's own EGL vendor was proven with",
                 env=("QV_E2E_WEBKIT_RELEASE=1.0",))
        # The program started again runs without the vendor, in every process.
        for case, library, when in (
                ("web process ends", faulty["ends_web_process"], "at start"),
                ("ends at display creation", faulty["at_display"], "at start"),
                ("ends at initialisation", faulty["at_initialize"], "at start"),
                ("ends after drawing", os.path.join(HERE, VENDOR_LIBRARY), "after drawing")):
            run_case(case, watcher, library, ENDED, env=proven, ends=when,
                     expect=the_new_web_process_is_without_the_vendor)
    finally:
        loop.quit()


finish(main)
