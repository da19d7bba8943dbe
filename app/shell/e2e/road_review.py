#!/usr/bin/python3
"""The review road in the real program, on a small home folder of its own: a
package cache and the build output of an idle project, both long unused. The
road opens the review from the Overview, cleans both, watches each reach its
end ("Freed" and "In the Trash"), and checks from outside the program that
the files left their places, the staging folder was emptied and the Trash
holds the build output as trash-cli reads it."""
import os
import shutil
import sqlite3
import subprocess
import tempfile
import threading

from gi.repository import GLib

from e2elib import (BIN, OUT, check, drive, FakeWatcher, finish, picture_of_main_window, read_log,
                    start_automated, start_window_manager, wait_for)
from fixture_home import ITEM_BYTES, allocate, backdate


def fixture_home():
    home = tempfile.mkdtemp(prefix="qv-e2e-review-")
    cache = os.path.join(home, ".npm/_cacache")
    allocate(os.path.join(cache, "content-v2/sha512/ab/cd0123"), ITEM_BYTES)
    os.makedirs(os.path.join(cache, "index-v5/ab"))
    with open(os.path.join(cache, "index-v5/ab/cd"), "w") as f:
        f.write("{}\n")
    backdate(os.path.join(home, ".npm"), 60)

    project = os.path.join(home, "Projects/api")
    os.makedirs(os.path.join(project, "src"))
    with open(os.path.join(project, "Cargo.toml"), "w") as f:
        f.write('[package]\nname = "api"\nversion = "0.1.0"\n')
    with open(os.path.join(project, "src/main.rs"), "w") as f:
        f.write("fn main() {}\n")
    allocate(os.path.join(project, "target/debug/api"), ITEM_BYTES)
    backdate(os.path.join(home, "Projects"), 40)

    # A finished welcome and an agreed notice, so the window opens on the tabs.
    data = os.path.join(home, ".local/share/com.veltrano.quorvane")
    os.makedirs(data, mode=0o700)
    db = sqlite3.connect(os.path.join(data, "quorvane.db"))
    db.execute("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)")
    db.executemany("INSERT INTO meta VALUES (?, ?)", [("welcomed", "1"), ("notice_agreed", "0.1.0")])
    db.commit()
    db.close()
    return home, cache, os.path.join(project, "target"), data


def shot(app, name):
    picture_of_main_window(app.pid, os.path.join(OUT, name))


def click(wd, selector, text_start=""):
    """Clicks the first element matching selector whose text starts with text_start."""
    return wd.script(
        "const el = [...document.querySelectorAll(arguments[0])]"
        "  .find((e) => e.textContent.startsWith(arguments[1]) && !e.disabled);"
        "if (!el) return false; el.click(); return true;", selector, text_start)


def texts(wd, selector):
    return wd.script("return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent);",
                     selector)


def main():
    home, cache, target, data = fixture_home()
    env = dict(os.environ, HOME=home, NO_AT_BRIDGE="1", GTK_USE_PORTAL="0", QUORVANE_CONSOLE="1")
    env.pop("XDG_DATA_HOME", None)

    start_window_manager(env)
    watcher = FakeWatcher()
    loop = GLib.MainLoop()
    threading.Thread(target=loop.run, daemon=True).start()

    app, inspector = start_automated([BIN, "--automation"], "quorvane.log", env)
    if not check("the tray host sees the icon", wait_for(lambda: watcher.items, 20), watcher.items):
        return
    wd, _ = drive(inspector, env)
    if not check("WebKitWebDriver reaches the program", wd.session):
        return
    wait_for(lambda: wd.script("return document.getElementById('root').children.length > 0"), 20)

    # A first look at the fixture home: the program's own, or one asked for as
    # the toolbar's "Look again" asks.
    def overview():
        return wd.script("return !!document.querySelector('.tile[data-tile=ready]')")

    if not wait_for(overview, 10):
        click(wd, "button[aria-label='Look again']")
    if not check("a first look at the home folder ends on the Overview", wait_for(overview, 60),
                 wd.script("return document.body.innerText")):
        return
    ready = wait_for(lambda: wd.script(
        "const n = document.querySelector('.tile[data-tile=ready] .n').textContent;"
        "return n !== '0.0 GB' && n;"), 30)
    lane = wd.script("return document.querySelector('.tile[data-tile=ready] .d').textContent")
    check("the Overview has the two items ready to clear",
          ready and ready.endswith(" MB") and lane.startswith("2 items: "), (ready, lane))
    shot(app, "overview.png")

    # The review: both items are chosen; the files step shows how each goes.
    check("\"Review and approve\" opens the review", click(wd, ".tile[data-tile=ready] button",
                                                          "Review and approve") and
          wait_for(lambda: wd.script("return !!document.querySelector('.sheet[data-step=pick]')"), 10))
    groups = texts(wd, ".sheet .grp button.nm")
    check("the sheet lists the package cache and the build output",
          any(g.startswith("Package caches") for g in groups) and
          any(g.startswith("Idle build output") for g in groups), groups)
    shot(app, "review-pick.png")
    click(wd, ".sheet .apbar button", "Continue with")
    wait_for(lambda: wd.script("return !!document.querySelector('.sheet[data-step=files]')"), 10)
    sections = texts(wd, ".sheet [data-section] .rvh .t")
    check("the files step: the cache is deleted, the build output goes to the Trash",
          sections == ["Delete", "Move to the Trash"], sections)
    check("and the action bar counts both", wd.script(
        "return document.querySelector('.apbar .txt').textContent").startswith("2 items, "))
    shot(app, "review-files.png")

    # Clean up, and follow both to their ends.
    click(wd, ".sheet .apbar button", "Clean up")
    check("\"Clean up\" starts the cleanup and the sheet follows it", wait_for(
        lambda: wd.script("return !!document.querySelector('.sheet[data-step=done]')"), 20))
    states = wait_for(lambda: (lambda s: s if s and len(s) == 2 and
                               any(x.startswith("Freed ") for x in s) and "In the Trash" in s else None)(
        texts(wd, ".ritem .rstate")), 60, step=0.3)
    check("progress reaches \"Freed\" and \"In the Trash\"", states, texts(wd, ".ritem .rstate"))
    title = wait_for(lambda: (lambda t: t if t == "Done" else None)(
        wd.script("return document.querySelector('.rvh .t').textContent")), 30)
    check("the header says \"Done\" with everything gone", title == "Done" and wd.script(
        "return document.querySelector('.rvh .note').textContent") == "everything went",
          texts(wd, ".rvh"))
    bar = wd.script("return document.querySelector('.apbar .txt').textContent")
    check("the closing sentence counts what the Trash still holds",
          bar.startswith("Freed ") and bar.endswith(" more comes back when you empty the Trash."), bar)
    shot(app, "review-done.png")

    # From outside the program.
    check("the package cache left the disk", not os.path.exists(cache), cache)
    check("the build output left the project", not os.path.exists(target), target)
    staging = os.path.join(data, "Deleting")
    check("the staging folder was emptied in the background",
          wait_for(lambda: os.path.isdir(staging) and not os.listdir(staging), 20),
          os.listdir(staging) if os.path.isdir(staging) else "no staging folder")
    listed = subprocess.run(["trash-list"], env=dict(env, HOME=home), capture_output=True, text=True,
                            timeout=30)
    check("trash-cli finds the build output in the Trash",
          listed.returncode == 0 and any(line.endswith(" " + target) for line in listed.stdout.splitlines()),
          (listed.returncode, listed.stdout, listed.stderr))
    check("and the Trash holds its files", os.path.exists(
        os.path.join(home, ".local/share/Trash/files/target/debug/api")))

    click(wd, ".sheet .apbar button", "Done")
    check("\"Done\" closes the sheet on the Overview, whose plan is now empty", wait_for(
        lambda: wd.script("return !document.querySelector('.sheet') && "
                          "document.querySelector('.tile[data-tile=ready] .n').textContent === '0.0 GB'"),
        20), wd.script("return document.body.innerText"))
    log = read_log("quorvane.log")
    violations = [line for line in log.splitlines() if "Content Security Policy" in line or "Refused to" in line]
    check("no policy violation on the way", not violations, violations)
    app.terminate()
    app.wait(timeout=10)
    loop.quit()
    shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    finish(main)
