#!/usr/bin/python3
"""After an end of their web process the pages come back where the user was,
and say nothing untrue on the way, in the real program:

- with the History tab open under the Privacy sheet (the first end, which
  starts the program again without its EGL vendor), then under the Settings
  sheet; with the review at its files step, after choices made on both
  steps; during a cleanup, while Docker's own tool (a stand-in that runs
  until the road lets it end) removes its images; and once that cleanup has
  ended. After each end the main window's picture, read every 100 ms for
  3 s and until 1.5 s after it is drawn again, never shows the first
  look's progress bar (no look runs: the home was looked at before); then
  the pages, read through WebKitWebDriver, are on the same
  tab with the same sheet, the review at the same step with the same
  choices, the cleanup on its progress ("Cleaning up", Docker "Running")
  or on its result ("Done"), and that result is what the engine did (the
  cache left the disk, Docker's tool ran once, History holds one cleared
  event per item the page says went);
- during a cleanup, as the first end of a program whose EGL vendor is in
  use: the program starts again without it once the cleanup has ended, and
  its window comes back on the cleanup's result;
- right after the program starts, as users run it (no --automation): the
  web process ended as soon as it has told WebKitGTK its id (a second at
  least), as the main window opens from the tray; the window then shows no
  first look either, and comes back drawn on its tab.

Without root and mount namespaces no Docker stand-in can be put in place:
the cleanup is then of the plain items alone, and its progress may already
be its result when the pages come back."""
import os
import signal
import subprocess
import tempfile
import threading
import time

from e2elib import (OUT, WindowPictures, check, click_element, finish, read_log, wait_for)
from fixture_home import Home, Program, can_isolate, desktop_session, events, query
from road_web_process import (Plain, may_end, gray_picture, learn_tabs, main_window, middle_spread,
                              open_tab, web_processes)

SAMPLE_S = 3.0
SAMPLE_EVERY_S = 0.1
DRAWN_S = 1.5
SAMPLE_LIMIT_S = 12.0
# A page whose web process ends this often within this span stops at the
# window's message (see rules/web_process_ends.h): ends are spaced past it.
LOOP_ENDS, LOOP_SPAN_S = 4, 31
# The longest the Docker stand-in's removal runs when the road never lets it end.
TOOL_LIMIT_S = 60

# The first look's progress bar: 340 page pixels of --sel, with --accent from
# its left, 6 pixels high, centred in the window (light and dark looks).
BAR_COLOURS = [(0xe3, 0xe7, 0xeb), (0x0e, 0x6f, 0x73), (0x26, 0x2c, 0x32), (0x4f, 0xa9, 0xa5)]
BAR_HALF = 170


def is_bar(data, offset):
    b, g, r = data[offset], data[offset + 1], data[offset + 2]
    return any(abs(r - cr) <= 4 and abs(g - cg) <= 4 and abs(b - cb) <= 4 for cr, cg, cb in BAR_COLOURS)


def first_look_bar(picture):
    """The row where the first look's progress bar shows in the picture, or None:
    three rows in a row whose middle 320 pixels are all the bar's colours and
    whose pixels just outside its 340 are not."""
    w, h, stride, data = picture
    cx = w // 2
    inside = [cx + dx for dx in range(-BAR_HALF + 10, BAR_HALF - 9, 10)]
    outside = [cx - BAR_HALF - 10, cx + BAR_HALF + 10]
    if outside[0] < 0 or outside[1] >= w:
        return None
    run = 0
    for y in range(h):
        row = y * stride
        if all(is_bar(data, row + 4 * x) for x in inside) and \
                not any(is_bar(data, row + 4 * x) for x in outside):
            run += 1
            if run >= 3:
                return y
        else:
            run = 0
    return None


PICTURES = None


def drawn(picture):
    """Whether the middle of the picture (60 % by 40 %) holds more than one
    flat colour: something is drawn there."""
    w, h, stride, data = picture
    values = [sum(data[y * stride + 4 * x: y * stride + 4 * x + 3])
              for y in range(int(h * 0.3), int(h * 0.7), 6) for x in range(int(w * 0.2), int(w * 0.8), 6)]
    mean = sum(values) / len(values)
    return (sum((v - mean) ** 2 for v in values) / len(values)) ** 0.5 / 765 > 0.02


def sample(case, pid):
    """Pictures of the main window every SAMPLE_EVERY_S, starting now (right
    after an end), for SAMPLE_S and until the window, once blank or away, has
    been drawn again for DRAWN_S (a program started again shows its window
    seconds later), SAMPLE_LIMIT_S at most: how many were
    taken, when (s after the end) the first look showed, and since when the
    window has been drawn (None when it was not at the end). The window is
    found again when it goes."""
    global PICTURES
    PICTURES = PICTURES or WindowPictures()
    start = time.time()
    wid, taken, seen, next_at = None, 0, [], start
    # When the window went blank (or away) last, and when it has been drawn
    # since, without a break.
    blank_at, drawn_at = None, None
    while True:
        now = time.time() - start
        if now >= SAMPLE_S and blank_at is not None and drawn_at is not None and now - drawn_at >= DRAWN_S:
            break
        if now >= SAMPLE_LIMIT_S:
            break
        if wid is None:
            found = main_window(pid)
            wid = found[0] if found else None
        picture = PICTURES.take(wid) if wid else None
        if picture is None or not drawn(picture):
            wid = wid if picture is not None else None
            blank_at, drawn_at = now, None
        elif drawn_at is None:
            drawn_at = now
        if picture is not None:
            taken += 1
            if first_look_bar(picture) is not None:
                if not seen:
                    subprocess.run(["import", "-window", str(wid), os.path.join(OUT, f"{case}-first-look.png")],
                                   capture_output=True, timeout=20)
                seen.append(round(now, 2))
        next_at += SAMPLE_EVERY_S
        time.sleep(max(0.0, next_at - time.time()))
    return taken, seen, drawn_at


def no_first_look(case, pid):
    taken, seen, drawn_at = sample(case, pid)
    # A window that is gone for a while (a program started again) gives
    # fewer pictures: what counts is that it was seen drawn again, and for
    # DRAWN_S after.
    check(f"[{case}] the window was looked at every 100 ms after the end until {DRAWN_S} s after it was "
          f"drawn again ({taken} pictures, drawn again at {drawn_at} s)",
          drawn_at is not None and taken >= 10, (taken, drawn_at))
    check(f"[{case}] no picture shows the first look (no look runs)", not seen,
          f"the first look's bar at {seen} s after the end")


def end_pages(p, ends):
    """Ends every web process of the program, keeping the loop bound: the
    end after LOOP_ENDS - 1 others waits until the first of them is
    LOOP_SPAN_S old. Notes when."""
    if len(ends) >= LOOP_ENDS - 1:
        time.sleep(max(0.0, ends[-(LOOP_ENDS - 1)] + LOOP_SPAN_S - time.time()))
    killed = web_processes(p.pid)
    for w in killed:
        os.kill(w, signal.SIGKILL)
    ends.append(time.time())
    return killed


WHERE = """
const one = (s) => document.querySelector(s);
const review = one('.sheet.review');
return {
  tab: (one('[aria-label=Views] [aria-selected=true]') || {}).textContent || null,
  sheets: [...document.querySelectorAll('.sheet')].map((s) => s.getAttribute('aria-label')),
  step: review ? review.dataset.step : null,
  bar: (one('.sheet .apbar .txt') || {}).textContent || null,
  boxes: [...document.querySelectorAll('.sheet .grp .cb, .sheet .trow .cb')].map((b) => b.getAttribute('aria-checked')),
  head: review && one('.sheet .rvh .t') ? one('.sheet .rvh .t').textContent : null,
  rows: [...document.querySelectorAll('.sheet .ritem')].map((r) => [r.dataset.id, r.querySelector('.rstate').textContent]),
};
"""


def where(p):
    return p.script(WHERE) if p.ready else None


def come_back(case, p, ends, before, same=("tab", "sheets", "step", "bar", "boxes")):
    """Ends the pages' web processes, looks at the window for 3 s, then
    reaches the pages again (WebKitWebDriver's session ends with the web
    process) and waits until they show what they showed before (the keys of
    `same`); what they show then."""
    killed = end_pages(p, ends)
    if not check(f"[{case}] the program has a web process to end", killed):
        return None
    no_first_look(case, p.pid)
    p.driver.terminate()
    p.connect()
    if not check(f"[{case}] WebKitWebDriver reaches the pages again", p.ready):
        return None
    wanted = {k: before[k] for k in same}
    now = wait_for(lambda: (lambda w: w if w and {k: w[k] for k in same} == wanted else None)(where(p)), 20)
    now = now or where(p)
    check(f"[{case}] the pages come back as they were: {wanted}",
          now and {k: now[k] for k in same} == wanted, now)
    return now


class DockerStandIn:
    """A Docker client that reports 2 GB of unused images and removes them a
    line every half second until the road lets it end (`finish`), noting
    each call; `wrap` runs the program in a mount namespace where it stands
    over every docker the program may run. No wrap without root and mount
    namespaces."""

    def __init__(self, home):
        self.wrap = None
        if not can_isolate():
            return
        folder = tempfile.mkdtemp(prefix="qv-e2e-reload-")
        self.log, self.gate = os.path.join(folder, "docker-calls.log"), os.path.join(folder, "may-end")
        fake = os.path.join(folder, "docker")
        with open(fake, "w") as f:
            f.write(f"""#!/bin/sh
printf '%s\\n' "$*" >> '{self.log}'
case "$1 $2" in
"system df") echo '{{"Type":"Images","TotalCount":"4","Active":"1","Size":"3GB","Reclaimable":"2GB (66%)"}}' ;;
"image prune") i=0
  while [ ! -e '{self.gate}' ] && [ $i -lt {TOOL_LIMIT_S * 2} ]; do echo "Deleted: sha256:$i"; sleep 0.5; i=$((i+1)); done
  echo "Total reclaimed space: 2GB" ;;
esac
""")
        os.chmod(fake, 0o755)
        # Where the program looks for docker: its fixed places, then PATH.
        places = ["/usr/local/bin/docker", "/opt/homebrew/bin/docker", "/usr/bin/docker"]
        places += [os.path.join(d, "docker") for d in os.environ.get("PATH", "").split(":") if d]
        places = [t for t in dict.fromkeys(places) if os.path.isfile(t)]
        binds = " && ".join(f'mount --bind "$1" "{t}"' for t in places) or "true"
        os.makedirs(os.path.join(home.root, ".docker/bin"))
        os.symlink(fake, os.path.join(home.root, ".docker/bin/docker"))
        self.wrap = ("unshare", "-m", "--propagation", "private", "sh", "-c",
                     f'{binds} && shift && exec "$@"', "sh", fake)

    def finish(self):
        if self.wrap:
            open(self.gate, "w").close()

    def prunes(self):
        with open(self.log) as f:
            return [line for line in f.read().splitlines() if line.startswith("image prune")]


def review_to_files(case, p, with_docker):
    """The review from the Overview: Docker's images chosen among "Your
    call", on to the files step, where the site's build output is left
    unchosen."""
    p.tab("Overview")
    opened = p.click(".tile[data-tile=ready] button", "Review and approve") and \
        wait_for(lambda: p.has(".sheet[data-step=pick]"), 10)
    if not check(f"[{case}] the review opens", opened):
        return False
    if with_docker:
        box = '.group[data-group="call:docker"] .grp .cb'
        check(f"[{case}] Docker's unused images are offered", wait_for(lambda: p.has(box), 10),
              p.texts(".sheet .grp button.nm"))
        element = p.script("return document.querySelector(arguments[0]);", box)
        if element:
            click_element(p.wd, element)
    p.click(".sheet .apbar button", "Continue with")
    if not check(f"[{case}] the files step shows", wait_for(lambda: p.has(".sheet[data-step=files]"), 10)):
        return False
    bar = (where(p) or {}).get("bar")
    site = p.script("const r = [...document.querySelectorAll('.sheet .trow')].find((e) =>"
                    " e.textContent.includes('site')); return r ? r.querySelector('.cb') : null;")
    if site:
        click_element(p.wd, site)
    return check(f"[{case}] the site's build output is left unchosen on the files step",
                 site and wait_for(lambda: (where(p) or {}).get("bar") != bar, 5), where(p))


def close_sheets(p):
    for _ in range(3):
        if not p.has(".sheet"):
            return
        p.script("document.activeElement && document.activeElement.blur();"
                 "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));")
        wait_for(lambda: not p.has(".sheet"), 3)


def clean_the_rest(p):
    """A cleanup of every item left, from the Overview, followed to "Done";
    what the pages show then, or None."""
    p.tab("Overview")
    if not (p.click(".tile[data-tile=ready] button", "Review and approve") and
            wait_for(lambda: p.has(".sheet[data-step=pick]"), 10)):
        return None
    p.click(".sheet button", "Select all")
    p.click(".sheet .apbar button", "Continue with")
    if not wait_for(lambda: p.has(".sheet[data-step=files]"), 10):
        return None
    p.click(".sheet .apbar button", "Clean up")
    return wait_for(lambda: (lambda w: w if w and w["head"] == "Done" else None)(where(p)), 40)


def automated(watcher, tabs_out):
    case = "sheets"
    home = Home("reload", welcomed=True)
    docker = DockerStandIn(home)
    wrap = docker.wrap
    if not wrap:
        print("SKIP: no Docker stand-in without root and mount namespaces: the cleanup is of the plain "
              "items alone", flush=True)
    p = Program(home, watcher, "reload", wrap=wrap or ())
    ends = []
    try:
        if not check("WebKitWebDriver reaches the program", p.ready):
            return
        if not check("the first look ends on the Overview", p.overview(), p.text("#root")):
            return
        tabs_out.update(learn_tabs(p, p.pid))
        p.tab("History")

        for sheet, entry in (("Privacy", "Privacy…"), ("Settings", "Settings…")):
            case = sheet.lower()
            check(f"[{case}] \"{entry}\" opens the sheet over History",
                  p.menu(entry) and wait_for(lambda: (where(p) or {}).get("sheets") == [sheet], 10), where(p))
            before = where(p)
            now = come_back(case, p, ends, before)
            # Started again, the program counts its pages' ends afresh.
            if "starting again without it" in read_log("reload.log") and case == "privacy":
                ends.clear()
            if now:
                p.click(".sheet .apbar .btn.pri", "Done")
                wait_for(lambda: not p.has(".sheet"), 5)

        case = "review"
        if not review_to_files(case, p, bool(wrap)):
            return
        before = where(p)
        come_back(case, p, ends, before)

        case = "cleanup"
        if (where(p) or {}).get("step") != "files":
            # Each case on its own: the review as it was before the end.
            close_sheets(p)
            review_to_files(case, p, bool(wrap))
        check(f"[{case}] \"Clean up\" starts the cleanup", p.click(".sheet .apbar button", "Clean up") and
              wait_for(lambda: p.has(".sheet[data-step=done]"), 20, step=0.05))
        if wrap:
            running = wait_for(lambda: ["docker:images", "Running"] in ((where(p) or {}).get("rows") or []), 20,
                               step=0.05)
            check(f"[{case}] Docker's tool is running", running, where(p))
        now = come_back(case, p, ends, where(p), same=("tab", "sheets", "step"))
        if now:
            now = wait_for(lambda: (lambda w: w if w and w["head"] else None)(where(p)), 10) or now
        if now and wrap:
            # Docker's tool still runs: the cleanup's progress, as the pages had it.
            check(f"[{case}] the pages come back on the cleanup's progress: \"Cleaning up\", Docker "
                  "\"Running\"", now["head"] == "Cleaning up" and ["docker:images", "Running"] in now["rows"],
                  now)
            check(f"[{case}] the tool's latest line shows again", wait_for(
                lambda: (p.text('.ritem[data-id="docker:images"] .live') or "").startswith("Deleted: sha256:"), 5),
                p.text(".sheet .ritem"))
        elif now:
            check(f"[{case}] the pages come back on the cleanup, under way or done",
                  now["head"] in ("Cleaning up", "Freeing space", "Done") and now["rows"], now)
        docker.finish()
        done = wait_for(lambda: (lambda w: w if w and w["head"] == "Done" else None)(where(p)), 40)
        check(f"[{case}] the cleanup ends in \"Done\" on the page loaded again", done, where(p))
        check(f"[{case}] the package cache left the disk",
              wait_for(lambda: not os.path.exists(home.items["cache"]), 20), home.items["cache"])
        if done:
            went = [row[0] for row in done["rows"] if row[1] not in ("Stayed", "Didn't finish", "Waiting")]
            cleared = events(home.db, "cleared")
            check(f"[{case}] History holds one cleared event per item the page says went",
                  len(cleared) == len(went) >= 1, (cleared, done["rows"]))
            if wrap:
                check(f"[{case}] Docker's tool ran once, and the page says its images went",
                      len(docker.prunes()) == 1 and "docker:images" in went, (docker.prunes(), done["rows"]))
        else:
            # Each case on its own: a cleanup of what is left, followed to its end.
            close_sheets(p)
            done = clean_the_rest(p)

        case = "result"
        if not check(f"[{case}] a cleanup shows its result", done, where(p)):
            return
        come_back(case, p, ends, done, same=("tab", "sheets", "step", "head", "rows", "bar"))
        check("[result] none of the ends stopped at the window's message",
              "the window says so until asked" not in read_log("reload.log"))
    finally:
        docker.finish()
        p.stop()
        home.remove()


def restart_during_cleanup(watcher):
    """The first end of a program whose EGL vendor is in use starts it again
    without the vendor, once no cleanup runs: an end while Docker's tool
    runs brings the window back, after the cleanup, on its result."""
    case = "restart"
    home = Home("reload-restart", welcomed=True)
    docker = DockerStandIn(home)
    if not docker.wrap:
        print("SKIP: [restart] needs the Docker stand-in (root and mount namespaces)", flush=True)
        home.remove()
        return
    p = Program(home, watcher, "restart", wrap=docker.wrap)
    try:
        if not check(f"[{case}] WebKitWebDriver reaches the program", p.ready) or \
                not check(f"[{case}] the first look ends on the Overview", p.overview(), p.text("#root")):
            return
        if not review_to_files(case, p, True):
            return
        check(f"[{case}] \"Clean up\" starts the cleanup", p.click(".sheet .apbar button", "Clean up") and
              wait_for(lambda: ["docker:images", "Running"] in ((where(p) or {}).get("rows") or []), 20,
                       step=0.05), where(p))
        # The tool ends a second after the end of the web process: the
        # program waits for it, then starts again.
        threading.Timer(1.0, docker.finish).start()
        now = come_back(case, p, [], where(p), same=("tab", "sheets", "step"))
        restarted = "starting again without it" in read_log("restart.log")
        if not now:
            return
        if restarted:
            # The first answer, whatever it is: the record, read back at once.
            now = wait_for(lambda: (lambda w: w if w and w["head"] else None)(where(p)), 10)
            check(f"[{case}] started again after the cleanup, the pages show its result",
                  now and now["head"] == "Done" and
                  any(r[0] == "docker:images" and r[1].startswith("Freed") for r in now["rows"]), now)
        else:
            print(f"SKIP: [{case}] the program's EGL vendor is not in use: the end only loaded the pages again",
                  flush=True)
        check(f"[{case}] the result is what the engine did: Docker's tool ran once, History holds one cleared "
              "event per item the page says went",
              wait_for(lambda: (where(p) or {}).get("head") == "Done", 20) and len(docker.prunes()) == 1 and
              len(events(home.db, "cleared")) == len([r for r in where(p)["rows"]
                                                      if r[1] not in ("Stayed", "Didn't finish")]),
              (docker.prunes(), events(home.db, "cleared"), where(p)))
    finally:
        docker.finish()
        p.stop()
        home.remove()


def right_after_start(watcher, tabs):
    """As users run it: the main window opened from the tray, its web process
    ended as soon as it has told WebKitGTK its id, before the pages had settled."""
    case = "start"
    home = Home("reload-start", welcomed=True)
    # Looked at before, so no look runs when the program starts again.
    first = Plain(home, watcher, "start-before")
    looked = wait_for(lambda: query(home.db, "SELECT COUNT(*) FROM scans")[0][0] > 0, 120, 0.3)
    first.stop()
    if not check(f"[{case}] the home was looked at before", looked):
        home.remove()
        return
    q = Plain(home, watcher, "start")
    try:
        # The web processes are ended once each has told WebKitGTK its id
        # (may_end): WebKitGTK ends the whole program when one ends before.
        first_seen = {}

        def grown():
            now = time.time()
            running = web_processes(q.pid)
            for w in running:
                first_seen.setdefault(w, now)
            return running if running and all(may_end(w, first_seen[w], now) for w in running) else None
        shown = wait_for(lambda: main_window(q.pid) and grown(), 30, step=0.02)
        if not check(f"[{case}] the main window opens with a web process", shown):
            return
        for w in shown:
            os.kill(w, signal.SIGKILL)
        no_first_look(case, q.pid)
        seen = {}

        def drawn():
            found = main_window(q.pid)
            picture = found and gray_picture(found[0], f"{case}-after")
            if not picture:
                return False
            seen["spread"], seen["tab"] = middle_spread(picture), open_tab(picture, tabs)
            return seen["spread"] > 0.02 and seen["tab"] == "Overview"
        check(f"[{case}] the pages come back drawn, on the Overview", wait_for(drawn, 30, step=0.5), seen)
        check(f"[{case}] the program still runs", q.app.poll() is None, read_log("start.log")[-400:])
    finally:
        q.stop()
        home.remove()


def main():
    watcher, _, loop = desktop_session()
    try:
        tabs = {}
        automated(watcher, tabs)
        restart_during_cleanup(watcher)
        if check("the tabs' places are known from the pages", len(tabs) == 3, tabs):
            right_after_start(watcher, tabs)
    finally:
        loop.quit()


if __name__ == "__main__":
    finish(main)
