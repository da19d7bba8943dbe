#!/usr/bin/python3
"""What goes to the Trash stays there: on a welcomed home with Full Disk
Access, the review cleans a package cache and two projects' build output (the
build output goes to the Trash), "Look again" takes a new look, and the Map's
Biggest list holds nothing from the Trash, only what is still in the home: a
Python version whose files were read an hour ago, shown as in use although
they were last changed 200 days ago. From outside the program: trash-cli sees
both build outputs in the Trash, and the stored scan names nothing in it."""
import json
import os
import time

from e2elib import check, finish, wait_for
from fixture_home import (DATA, ITEM_BYTES, Home, Program, allocate, desktop_session, query,
                          skipped_for_room, trash_list)

# The machine's own pyenv, if any, is not the test home's.
os.environ.pop("PYENV_ROOT", None)


def in_trash(home, path):
    trash = os.path.join(home.root, ".local/share/Trash")
    return path == trash or path.startswith(trash + "/")


def map_ids(p):
    """The ids of every slice the Map's classes hold, as the view gives them."""
    v = p.view()
    if not v or not v.get("map"):
        return None
    return [c["id"] for cls in v["map"]["classes"] for c in cls["children"] if c.get("id")]


def biggest_titles(p):
    """The Biggest list's rows as the user reads them: label and hover path."""
    return p.script("return [...document.querySelectorAll('.maptab .r')]"
                    ".map((r) => [r.querySelector('b')?.textContent, r.title]);")


def stored_ids(home):
    rows = query(home.db, "SELECT json FROM scans ORDER BY at DESC LIMIT 1")
    return [item["id"] for item in json.loads(rows[0][0])["items"]] if rows else []


def scans(home):
    return query(home.db, "SELECT COUNT(*) FROM scans")[0][0]


def main():
    if skipped_for_room(5 * ITEM_BYTES):
        return
    watcher, _, loop = desktop_session()
    home = Home("trash", welcomed=True)
    # Full Disk Access, so the look measures the Trash as it did on the home
    # where its contents came back as items.
    os.makedirs(os.path.join(home.root, DATA, "permissions"), exist_ok=True)
    open(os.path.join(home.root, DATA, "permissions", "SystemPolicyAllFiles"), "w").close()
    # A Python version read an hour ago, its files changed 200 days ago.
    python = os.path.join(home.root, ".pyenv/versions/3.10.13")
    lib = os.path.join(python, "lib/libpython3.10.so")
    allocate(lib, ITEM_BYTES)
    now = time.time()
    os.utime(lib, (now - 3600, now - 200 * 86400))

    p = Program(home, watcher, "quorvane")
    try:
        if not check("WebKitWebDriver reaches the program", p.ready):
            return
        if not check("the first look ends on the Overview", p.overview(), p.text("#root")):
            return
        ids = map_ids(p) or []
        check("the Map holds the three items and the Python version",
              all(i in ids for i in [*home.items.values(), python]), ids)

        check("\"Review and approve\" opens the review",
              p.click(".tile[data-tile=ready] button", "Review and approve") and
              wait_for(lambda: p.has(".sheet[data-step=pick]"), 10), p.text("#root"))
        p.click(".sheet .apbar button", "Continue with")
        check("the review goes on to its files", wait_for(lambda: p.has(".sheet[data-step=files]"), 10))
        p.click(".sheet .apbar button", "Clean up")
        check("the cleanup ends", wait_for(lambda: p.text(".sheet .apbar .btn.pri") == "Done", 60),
              p.text(".sheet"))
        p.click(".sheet .apbar .btn.pri", "Done")
        listed = trash_list(home)
        check("both build outputs are in the Trash, as trash-cli sees them",
              sorted(listed) == sorted([home.items["api"], home.items["site"]]), listed)

        before = scans(home)
        wait_for(lambda: p.click("button[aria-label='Look again']"), 10)
        check("\"Look again\" takes a new look",
              wait_for(lambda: scans(home) > before and p.looked(), 60, 0.3), scans(home))

        p.tab("Map")
        check("the Map's Biggest list shows what is left",
              wait_for(lambda: p.has(".maptab .r"), 10), p.text(".maptab"))
        p.shot("map-after-trash")
        rows = biggest_titles(p) or []
        check("the Biggest list holds nothing from the Trash",
              rows and not any(".local/share/Trash" in (title or "") for _, title in rows), rows)
        ids = map_ids(p) or []
        check("no slice of the Map lies in the Trash",
              ids and not any(in_trash(home, i) for i in ids), ids)
        check("the Python version read an hour ago is on the Map, in use",
              any((title or "").endswith(".pyenv/versions/3.10.13") for _, title in rows) and
              python in ids, rows)
        v = p.view()
        lane = next((c.get("lane") for cls in v["map"]["classes"] for c in cls["children"]
                     if c.get("id") == python), None) if v else None
        check("its lane is \"active\"", lane == "active", lane)
        stored = stored_ids(home)
        check("the stored scan names nothing in the Trash",
              not any(in_trash(home, i) for i in stored), stored)
    finally:
        p.stop()
        loop.quit()
    home.remove()


finish(main)
