#!/usr/bin/python3
"""Quitting by a signal: a logout (SIGHUP) or `kill` (SIGTERM) while a tool the
program started hangs ends the program the way "Quit Quorvane" does, with
status 0, and ends the tool with everything it started. The tool is a Docker
client that the look asks about its disk use and that never answers."""
import os
import signal
import subprocess

from e2elib import check, finish, wait_for
from fixture_home import Home, Program, can_isolate, desktop_session, query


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


# Where the look asks for docker before PATH; each must be the hung one.
PROBE_FIRST = ("/opt/homebrew/bin/docker", "/usr/local/bin/docker", "/usr/bin/docker",
               "/bin/docker", "/usr/sbin/docker", "/sbin/docker")


def standing_in(hung):
    """The command put in front of the program so that every docker the look
    may ask is the hung one: a mount namespace of its own where the hung one
    stands over each client found; None when that can't be done."""
    found = [path for path in PROBE_FIRST if os.path.exists(path)]
    if not found:
        return ()
    if not can_isolate():
        return None
    script = ('for t in "$@"; do case $t in --) shift; break;; esac; '
              'mount --bind "$0" "$t" || exit 97; shift; done; exec "$@"')
    return ("unshare", "-m", "--propagation", "private", "sh", "-c", script, hung, *found, "--")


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
    wrap = standing_in(hung_docker(tools))
    if wrap is None:
        print(f"SKIP: [{name}] a Docker client is installed and only root with mount namespaces "
              "can stand a hung one in for it", flush=True)
        check(f"[{name}] skipped: no way to stand in for the installed Docker client", True)
        home.remove()
        return
    base_env = home.env
    # Past the fixed places, the look asks the first docker on PATH.
    home.env = lambda dark=False: dict(base_env(dark), PATH=f"{tools}:{os.environ['PATH']}")
    p = Program(home, watcher, f"quorvane-{name.lower()}", wrap=wrap, connect=False)
    group = 0
    try:
        if not check(f"[{name}] the tray host sees the icon", wait_for(p.item, 20), watcher.items):
            return
        p.tray_menu("Look again")
        group = wait_for(lambda: pid_in(os.path.join(tools, "pid")), 60, step=0.2)
        if not check(f"[{name}] the look starts the Docker client, which hangs", group,
                     (os.listdir(tools), query(home.db, "SELECT COUNT(*) FROM scans"))):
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
