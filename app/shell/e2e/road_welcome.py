#!/usr/bin/python3
"""A new user's first start, in the real program: a fresh data folder opens the
main window on the welcome; pressing through it in each mode (folder by folder,
Full Disk Access, basic) reaches the Overview with a first look taken, the mode
stored and the window at the height the welcome leaves it. On the way: the
privacy text names the real data folder, the access rows ask the engine, and
the Full Disk Access panel notices the grant of Quorvane's permission window, and
the login item follows the welcome's choice."""
import os
import shutil
import sqlite3
import tempfile
import threading

from gi.repository import GLib

from e2elib import (BIN, OUT, check, click_element, drive, FakeWatcher, finish, picture_of_main_window,
                    start_automated, start_window_manager, visible_windows, wait_for,
                    window_of_width)
from fixture_home import answer_permission_window

DATA = ".local/share/com.veltrano.quorvane"


class Page:
    """The main window's page through WebKitWebDriver: real clicks on elements."""

    def __init__(self, wd, pid):
        self.wd, self.pid = wd, pid

    def text(self, selector):
        return self.wd.script(
            "const e = document.querySelector(arguments[0]); return e ? e.textContent : null;",
            selector)

    def wait_text(self, selector, text, timeout=20):
        return wait_for(lambda: self.text(selector) == text, timeout, step=0.2)

    def click(self, selector, containing=None):
        """Clicks the first element that matches and holds the text, through WebDriver."""
        element = self.wd.script(
            "const all = [...document.querySelectorAll(arguments[0])];"
            "return all.find((e) => arguments[1] === null || e.textContent.includes(arguments[1]))"
            "  || null;", selector, containing)
        if not element:
            raise RuntimeError(f"nothing to click at {selector} holding {containing!r}")
        click_element(self.wd, element)

    def shot(self, name):
        picture_of_main_window(self.pid, os.path.join(OUT, name + ".png"))


def meta(home):
    db = sqlite3.connect(os.path.join(home, DATA, "quorvane.db"))
    try:
        return dict(db.execute("SELECT key, value FROM meta").fetchall())
    finally:
        db.close()


def scans(home):
    db = sqlite3.connect(os.path.join(home, DATA, "quorvane.db"))
    try:
        return db.execute("SELECT COUNT(*) FROM scans").fetchone()[0]
    finally:
        db.close()


def press_allow():
    """Presses "Allow" in Quorvane's permission window by its mnemonic."""
    return answer_permission_window("a") is not None


def road(mode, card, heading, watcher):
    home = tempfile.mkdtemp(prefix=f"qv-e2e-welcome-{mode}-")
    # A little to measure: a project's build output and a cache.
    os.makedirs(os.path.join(home, "Projects/site/node_modules/pkg"))
    with open(os.path.join(home, "Projects/site/node_modules/pkg/index.js"), "w") as f:
        f.write("x" * 100_000)
    env = dict(os.environ, HOME=home, NO_AT_BRIDGE="1", GTK_USE_PORTAL="0",
               XDG_CONFIG_HOME=os.path.join(home, ".config"))
    env.pop("XDG_DATA_HOME", None)
    app, inspector = start_automated([BIN, "--automation"], f"quorvane-{mode}.log", env)
    wd, driver = drive(inspector, env, f"webdriver-{mode}.log")
    try:
        if not check(f"[{mode}] WebKitWebDriver reaches the program", wd.session):
            return
        page = Page(wd, app.pid)
        check(f"[{mode}] a fresh data folder opens the main window on the welcome, step 1",
              page.wait_text(".welcome h1", "Welcome to Quorvane") and
              page.text(".toolbar .steplabel") == "Step 1 of 2",
              (page.text("#root"), visible_windows(app.pid)))
        window = wait_for(lambda: window_of_width(app.pid, 920), 10)
        check(f"[{mode}] the window is shown", window, visible_windows(app.pid))

        if mode == "folders":
            # The privacy text names the data folder the program really uses.
            page.click("button.link.inline", "View what Quorvane reads and keeps")
            check("the privacy sheet names the real data folder",
                  page.wait_text(".privacy .mono", "~/" + DATA, 10), page.text(".privacy .mono"))
            page.click(".sheet .btn.pri", "Done")
            check("\"Done\" closes it", wait_for(lambda: page.text(".sheet") is None, 5))

        page.click(".way", card)
        check(f"[{mode}] the card is chosen", page.wait_text(".way.on .t", card, 5),
              page.text(".way.on .t"))
        page.click(".wnav .checkrow", "I agree")
        page.click(".wnav .btn.pri", "Continue")
        check(f"[{mode}] Continue stores the agreement and shows step 2: {heading}",
              page.wait_text(".welcome h2", heading, 10) and
              wait_for(lambda: meta(home).get("notice_agreed") == "0.1.0", 5),
              (page.text(".welcome"), meta(home)))

        if mode == "folders":
            page.click('.arow[data-key="desktop"] button', "Allow")
            check("Allow asks the engine and the row says Allowed",
                  wait_for(lambda: page.text('.arow[data-key="desktop"] .state') == "Allowed", 10)
                  and "desktop" in meta(home).get("access_allowed", ""),
                  (page.text('.arow[data-key="desktop"]'), meta(home)))
        if mode == "full":
            check("the panel waits for Full Disk Access",
                  page.wait_text(".wfoot .txt", "Waiting for Full Disk Access…", 10),
                  page.text(".wfoot"))
            page.click(".wfoot .btn", "Open Permission Window")
            check("\"Open Permission Window\" opens it and its Allow grants access", press_allow())
            check("the panel sees the grant and the heading turns to \"Ready for a first look\"",
                  wait_for(lambda: page.text(".welcome h2") == "Ready for a first look" and
                           page.text(".granted .t") == "Full Disk Access is on", 10),
                  page.text(".welcome"))

        # "Open at login" stays on in basic mode and goes off in the others; nothing is stored
        # until the first look starts.
        login = mode == "basic"
        if not login:
            page.click('.arow .sw[aria-label="Open at login"]', None)
        check(f"[{mode}] \"Open at login\" shows {'on' if login else 'off'}",
              wait_for(lambda: wd.script(
                  "return document.querySelector('.sw[aria-label=\"Open at login\"]')"
                  ".getAttribute('aria-checked')") == ("true" if login else "false"), 5))
        autostart = os.path.join(env["XDG_CONFIG_HOME"], "autostart/com.veltrano.quorvane.desktop")
        check(f"[{mode}] and no login item exists before the first look", not os.path.exists(autostart))
        page.shot(f"welcome-{mode}")
        page.click(".wnav .btn.pri", "Take the first look")
        check(f"[{mode}] the first look starts",
              wait_for(lambda: page.text(".empty .disp") == "Taking a first look" or
                       wd.script("return !!document.querySelector('.overview')"), 20),
              page.text("#root"))
        check(f"[{mode}] and the Overview follows with the first look taken",
              wait_for(lambda: wd.script("return !!document.querySelector('.overview')"), 60, 0.5)
              and scans(home) >= 1, (page.text("#root"), scans(home)))
        stored = meta(home)
        check(f"[{mode}] the welcome is finished with the mode stored",
              stored.get("welcomed") == "1" and stored.get("access_mode") == mode, stored)
        check(f"[{mode}] the login item follows the choice ({'on' if login else 'off'})",
              wait_for(lambda: os.path.exists(autostart) == login, 5), os.path.exists(autostart))
        check(f"[{mode}] the tabs replace the step label",
              page.text(".toolbar .seg") == "OverviewMapHistory" and
              page.text(".toolbar .steplabel") is None, page.text(".toolbar"))
        # The page's own measure: the window's frame may add invisible borders.
        check(f"[{mode}] the window keeps the height of 640 the welcome leaves it",
              wait_for(lambda: wd.script("return window.innerHeight") == 640, 5),
              (wd.script("return window.innerHeight"), window_of_width(app.pid, 920)))
        page.shot(f"overview-{mode}")
    finally:
        for child in (driver, app):
            child.terminate()
            try:
                child.wait(timeout=10)
            except Exception:  # noqa: BLE001 - finish() kills what is left
                pass
        shutil.rmtree(home, ignore_errors=True)


def main():
    env = dict(os.environ, NO_AT_BRIDGE="1")
    start_window_manager(env)
    watcher = FakeWatcher()
    loop = GLib.MainLoop()
    threading.Thread(target=loop.run, daemon=True).start()
    for mode, card, heading in (("folders", "Folder by folder", "Choose the folders to review"),
                                ("full", "Full Disk Access", "Turn on Full Disk Access"),
                                ("basic", "Basic mode", "Basic mode")):
        road(mode, card, heading, watcher)


finish(main)
