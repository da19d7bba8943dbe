#!/usr/bin/python3
"""Nothing left behind: the program's temporary folder (TMPDIR, a fresh folder
here) holds the same before a run and after it, whether the run ends by "Quit
Quorvane", by SIGTERM or by SIGKILL, after a look that asked git about a
repository in the home."""
import os
import shutil
import signal
import subprocess
import tempfile
import time

from e2elib import check, finish, wait_for
from fixture_home import Home, Program, desktop_session, query


def entries(folder):
    """Every path below `folder`, sorted."""
    found = []
    for top, folders, files in os.walk(folder):
        found += [os.path.join(top, name) for name in folders + files]
    return sorted(found)


def with_repository(home):
    """Makes the home's site project a git repository with one commit."""
    site = os.path.join(home.root, "Projects/site")
    git = ["git", "-C", site, "-c", "user.name=t", "-c", "user.email=t@t"]
    for args in (["init", "-q", "."], ["add", "package.json"], ["commit", "-qm", "first"]):
        subprocess.run(git + args, check=True, capture_output=True, timeout=30)


def ended_by(how, watcher):
    home = Home(f"left-{how.lower()}", welcomed=True)
    with_repository(home)
    tmp = tempfile.mkdtemp(prefix="qv-e2e-tmp-")
    base_env = home.env
    home.env = lambda dark=False: dict(base_env(dark), TMPDIR=tmp)
    before = entries(tmp)
    p = Program(home, watcher, f"quorvane-left-{how.lower()}", connect=False)
    try:
        if not check(f"[{how}] the tray host sees the icon", wait_for(p.item, 20), watcher.items):
            return
        p.tray_menu("Look again")
        looked = wait_for(lambda: query(home.db, "SELECT COUNT(*) FROM scans")[0][0] > 0, 120, 0.3)
        if not check(f"[{how}] the look ends", looked):
            return
        if how == "Quit":
            p.tray_menu("Quit Quorvane")
        else:
            os.kill(p.pid, getattr(signal, how))
        try:
            status = p.app.wait(timeout=15)
        except subprocess.TimeoutExpired:
            status = None
        check(f"[{how}] the program ends", status is not None, status)
        time.sleep(1)
        after = entries(tmp)
        check(f"[{how}] the temporary folder holds what it held before", after == before,
              {"before": before, "after": after})
    finally:
        p.stop()
        shutil.rmtree(tmp, ignore_errors=True)
        home.remove()


def main():
    watcher, _, loop = desktop_session()
    try:
        for how in ("Quit", "SIGTERM", "SIGKILL"):
            ended_by(how, watcher)
    finally:
        loop.quit()


finish(main)
