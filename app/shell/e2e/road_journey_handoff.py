#!/usr/bin/python3
"""Two idle Steam games handed to Steam's uninstaller from "Your call". Each
waits while Steam works; when its folder goes (removed here from outside the
program, as Steam's uninstaller would), History and "Cleared this year" show
it without the user pressing anything. The first goes while Quorvane runs;
Quorvane is quit and started again while the second still waits, and it goes
after the restart.

xdg-open is stood in for inside a mount namespace of the program's own (root
only): without it the road is skipped with a message, since the real one
would start the desktop's handler."""
import os
import shutil
import tempfile
import time

from e2elib import check, finish, wait_for
from fixture_home import (ITEM_BYTES, Home, Program, allocate, can_isolate, desktop_session, events,
                          outside_checks, query, skipped_for_room, write)

GAMES = ((5100, "FirstGame"), (5200, "SecondGame"))


def steam_games(home):
    """The two games, last played 200 days ago, and nothing else to clear."""
    for name in ("cache", "api", "site"):
        shutil.rmtree(home.items[name])
    steam = os.path.join(home.root, ".local/share/Steam/steamapps")
    played = int(time.time()) - 200 * 86400
    games = {}
    for app_id, name in GAMES:
        path = os.path.join(steam, "common", name)
        allocate(os.path.join(path, "data.pak"), ITEM_BYTES)
        manifest = os.path.join(steam, f"appmanifest_{app_id}.acf")
        write(manifest, f'"AppState"\n{{\n\t"appid"\t\t"{app_id}"\n\t"name"\t\t"{name}"\n'
                        f'\t"installdir"\t\t"{name}"\n\t"LastPlayed"\t\t"{played}"\n}}\n')
        games[name] = (app_id, path, manifest)
    return games


def state(home, item):
    rows = query(home.db, "SELECT state FROM approvals WHERE id = ?", (item,))
    return rows[0][0] if rows else None


def cleared_year(p):
    v = p.view()
    return int(v["clearedYear"]) if v else None


def opened(log):
    try:
        with open(log) as f:
            return f.read().split()
    except OSError:
        return []


def hand_off(p, path):
    """From the Overview: "Your call", the game's box, Continue, Clean up."""
    p.tab("Overview")
    if not (p.click(".tile[data-tile=call] button", "Take a look") and
            wait_for(lambda: p.has(".sheet[data-step=pick]"), 10)):
        return False
    if p.script("const b = document.querySelector('.group[data-group=\"call:games\"] button.nm');"
                "return b ? b.getAttribute('aria-expanded') : null;") == "false":
        p.click('.group[data-group="call:games"] button.nm')
    if not wait_for(lambda: p.click(f'.sitem[data-id="{path}"] button.cb'), 10):
        return False
    p.click(".sheet .apbar button", "Continue with")
    if not wait_for(lambda: p.has(".sheet[data-step=files]"), 10):
        return False
    p.click(".sheet .apbar button", "Clean up")
    if not wait_for(lambda: p.text(".sheet .apbar .btn.pri") == "Done", 30):
        return False
    p.click(".sheet .apbar .btn.pri", "Done")
    return wait_for(lambda: not p.has(".sheet"), 5)


def removed_by_steam(game):
    """What Steam's uninstaller does: the game's folder and manifest go."""
    _, path, manifest = game
    shutil.rmtree(path)
    os.remove(manifest)


def removed_while_history_shows(p, home, game, name, before):
    """With the History tab open, Steam removes the game: the database records
    it, "Cleared this year" grows by it and the open tab lists it and shows the
    new figure, all without a press."""
    p.tab("History")
    wait_for(lambda: p.texts(".history .mini .v"), 10)
    figures = p.texts(".history .mini .v")
    removed_by_steam(game)
    label = f"Cleared {name}"
    recorded = wait_for(lambda: any(e[0] == label for e in events(home.db, "cleared")), 20)
    grew = wait_for(lambda: (cleared_year(p) or 0) >= before + ITEM_BYTES, 20)
    listed = wait_for(lambda: label in p.texts(".history .ev .lbl") and
                      p.texts(".history .mini .v") != figures, 10)
    return recorded and grew and listed


def main():
    if not can_isolate():
        print("SKIP: handing a game to Steam needs root and mount namespaces to stand in for "
              "xdg-open", flush=True)
        return
    if skipped_for_room(3 * ITEM_BYTES):
        return
    watcher, _, loop = desktop_session()
    home = Home("handoff", welcomed=True)
    games = steam_games(home)
    stand_in_dir = tempfile.mkdtemp(prefix="qv-e2e-handoff-")
    log = os.path.join(stand_in_dir, "xdg-open-calls.log")
    opener = os.path.join(stand_in_dir, "xdg-open")
    with open(opener, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' \"$*\" >> '{log}'\n")
    os.chmod(opener, 0o755)
    wrap = ("unshare", "-m", "--propagation", "private", "sh", "-c",
            'mount --bind "$1" /usr/bin/xdg-open && shift && exec "$@"', "sh", opener)
    first_id, first, _ = games["FirstGame"]
    second_id, second, _ = games["SecondGame"]

    p = Program(home, watcher, "quorvane", wrap=wrap)
    try:
        if not check("WebKitWebDriver reaches the program", p.ready):
            return
        if not check("the first look ends on the Overview", p.overview(), p.text("#root")):
            return
        check("both games wait on the user's call", wait_for(
            lambda: p.view()["yourCall"]["count"] == 2, 10), p.view()["yourCall"])
        before = cleared_year(p)
        check("the first game is handed to Steam from the review", hand_off(p, first))
        check("Steam's uninstaller is asked for it",
              wait_for(lambda: f"steam://uninstall/{first_id}" in opened(log), 10), opened(log))
        check("its approval waits for Steam", wait_for(lambda: state(home, first) == "waiting", 10),
              state(home, first))
        check("the Overview's card shows it waiting", wait_for(
            lambda: p.view()["waiting"]["count"] == 1 and p.has(".waitbox"), 10),
              (p.view()["waiting"], p.text(".waitbox")))
        check("nothing is recorded while Steam works", cleared_year(p) == before and
              not events(home.db, "cleared"), events(home.db, "cleared"))
        p.shot("waiting")
        check("once Steam removed it, History and \"Cleared this year\" show it",
              removed_while_history_shows(p, home, games["FirstGame"], "FirstGame", before),
              (events(home.db, "cleared"), cleared_year(p), p.texts(".history .ev .lbl")))
        check("its approval is done", state(home, first) == "done", state(home, first))
        p.shot("history-first")
        before = cleared_year(p)

        check("the second game is handed to Steam", hand_off(p, second) and
              wait_for(lambda: state(home, second) == "waiting", 10), state(home, second))
        check("Steam's uninstaller is asked for it too",
              wait_for(lambda: f"steam://uninstall/{second_id}" in opened(log), 10), opened(log))
    finally:
        p.stop()

    p = Program(home, watcher, "quorvane-again", wrap=wrap)
    try:
        if not check("WebKitWebDriver reaches the program again", p.ready):
            return
        p.overview()
        check("after the restart the game still waits", state(home, second) == "waiting" and
              wait_for(lambda: p.view()["waiting"]["count"] == 1, 10),
              (state(home, second), p.view()["waiting"]))
        check("and it is not offered again", p.view()["yourCall"]["count"] == 0, p.view()["yourCall"])
        check("once Steam removed it, History and \"Cleared this year\" show it",
              removed_while_history_shows(p, home, games["SecondGame"], "SecondGame", before),
              (events(home.db, "cleared"), cleared_year(p), p.texts(".history .ev .lbl")))
        check("its approval is done", state(home, second) == "done", state(home, second))
        check("each game is recorded once", sorted(e[0] for e in events(home.db, "cleared")) ==
              ["Cleared FirstGame", "Cleared SecondGame"], events(home.db, "cleared"))
        p.shot("history-second")
    finally:
        p.stop()
        loop.quit()
        shutil.rmtree(stand_in_dir, ignore_errors=True)
    outside_checks("after the hand-offs", home)
    home.remove()


finish(main)
