#!/usr/bin/python3
"""Quitting by a signal: a logout (SIGHUP) or `kill` (SIGTERM) while a tool the
program started hangs ends the program the way "Quit Quorvane" does, with
status 0, and ends the tool with everything it started. The tool is a Docker
client that the look asks about its disk use and that never answers."""
import os
import signal
import subprocess

from e2elib import check, finish, wait_for
from fixture_home import Home, Program, desktop_session


def hung_docker(folder):
    """A docker that notes its process group and a grandchild it starts, then
    waits for ever."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "docker")
    with open(path, "w") as f:
        f.write(f"#!/bin/sh\nd='{folder}'\necho $$ > \"$d/pid.tmp\"\n/bin/sleep 300 &\n"
                f"echo $! > \"$d/grandchild\"\n/bin/mv \"$d/pid.tmp\" \"$d/pid\"\nwait\n")
    os.chmod(path, 0o755)
    return path


def pid_in(path):
    try:
        with open(path) as f:
            return int(f.read().strip() or 0)
    except (OSError, ValueError):
        return 0


def group_alive(group):
    try:
        os.killpg(group, 0)
        return True
    except ProcessLookupError:
        return False


def pid_alive(pid):
    """Runs, and is no zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def quit_by(sig, watcher):
    name = signal.Signals(sig).name
    home = Home(f"signal-{name.lower()}", welcomed=True)
    tools = os.path.join(home.root, "tools")
    hung_docker(tools)
    base_env = home.env
    # The look asks the first docker on PATH.
    home.env = lambda dark=False: dict(base_env(dark), PATH=f"{tools}:{os.environ['PATH']}")
    p = Program(home, watcher, f"quorvane-{name.lower()}", connect=False)
    group = 0
    try:
        if not check(f"[{name}] the tray host sees the icon", wait_for(p.item, 20), watcher.items):
            return
        p.tray_menu("Look again")
        group = wait_for(lambda: pid_in(os.path.join(tools, "pid")), 60, step=0.2)
        if not check(f"[{name}] the look starts the Docker client, which hangs", group):
            return
        grandchild = pid_in(os.path.join(tools, "grandchild"))
        os.kill(p.pid, sig)
        try:
            status = p.app.wait(timeout=15)
        except subprocess.TimeoutExpired:
            status = None
        check(f"[{name}] the program ends as Quit ends it, with status 0", status == 0, status)
        check(f"[{name}] no process of the hung tool is left",
              wait_for(lambda: not group_alive(group) and not pid_alive(grandchild), 10),
              (group, grandchild))
    finally:
        p.stop()
        if group and group_alive(group):
            os.killpg(group, signal.SIGKILL)
        home.remove()


def main():
    watcher, _, loop = desktop_session()
    try:
        for sig in (signal.SIGTERM, signal.SIGHUP):
            quit_by(sig, watcher)
    finally:
        loop.quit()


finish(main)
