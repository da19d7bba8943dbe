#!/usr/bin/env python3
"""Runs one whole scan (`qv-dev --home HOME --db DB scan`, a fresh database)
and says what came of the build output below HOME/code: the wall time, each
repository's item answered by git or not, and, watched from outside through
/proc while it runs, the memory of the scan's children.

    bench/hostile_scan.py QV_DEV HOME [--runs N] [--stop-first-helper]
                                      [--innocent-below DIR] [--items]

An item is "answered" when its why says what is uncommitted and its flags
hold no unknown count ("unpushed:?"); "unknown" otherwise. Items whose
repository is hostile (its folder named hostile*, crash-*, fifo-*, zero-*)
are counted apart from the innocent ones; --innocent-below counts only the
innocent ones below HOME/code/DIR (as code/many of gen_home.py --many).

--stop-first-helper stops (SIGSTOP) the first git helper of the scan that
still runs 50 ms after it was seen (a helper that reads the user's settings
and ends at once is passed over), as a helper held by something outside.

Memory: every 5 ms the scan's descendants are listed, with their resident
and data sizes (VmRSS, VmData); printed are the most processes at once, the
most git processes at once, and the most resident and data memory the
descendants held together at one moment (the scan itself not counted).
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time

HOSTILE = ("hostile", "crash-", "fifo-", "zero-")


def status_of(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
    except OSError:
        return None
    kb = lambda name: int(fields.get(name, "0 kB").split()[0]) * 1024
    return {"ppid": int(fields["PPid"]), "name": fields["Name"].strip(),
            "rss": kb("VmRSS"), "data": kb("VmData")}


def descendants(root):
    table = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            s = status_of(int(entry))
            if s:
                table[int(entry)] = s
    children = {}
    for pid, s in table.items():
        children.setdefault(s["ppid"], []).append(pid)
    out, todo = {}, [root]
    while todo:
        for child in children.get(todo.pop(), []):
            out[child] = table[child]
            todo.append(child)
    return out


class Watch(threading.Thread):
    def __init__(self, pid, stop_first_helper):
        super().__init__(daemon=True)
        self.pid, self.stop_first_helper = pid, stop_first_helper
        self.done = False
        self.most = {"processes": 0, "gits": 0, "rss": 0, "data": 0}
        self.seen_helpers = {}
        self.stopped = None

    def run(self):
        while not self.done:
            below = descendants(self.pid)
            # The process layer's watchdog (a shell) is the program's, not the scan's.
            scan = {p: s for p, s in below.items() if s["name"] != "sh"}
            self.most["processes"] = max(self.most["processes"], len(scan))
            self.most["gits"] = max(self.most["gits"],
                                    sum(1 for s in scan.values() if s["name"] == "git"))
            self.most["rss"] = max(self.most["rss"], sum(s["rss"] for s in scan.values()))
            self.most["data"] = max(self.most["data"], sum(s["data"] for s in scan.values()))
            if self.stop_first_helper and self.stopped is None:
                now = time.monotonic()
                for pid, s in scan.items():
                    if not s["name"].startswith("quorvane-git"):
                        continue
                    first = self.seen_helpers.setdefault(pid, now)
                    if now - first >= 0.05:
                        os.kill(pid, signal.SIGSTOP)
                        self.stopped = pid
                        break
            time.sleep(0.005)


def scan(qv_dev, home, stop_first_helper):
    db = tempfile.mkdtemp()
    try:
        start = time.monotonic()
        child = subprocess.Popen([qv_dev, "--home", home, "--db", db + "/q.db", "scan"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        watch = Watch(child.pid, stop_first_helper)
        watch.start()
        out, err = child.communicate()
        wall = time.monotonic() - start
        watch.done = True
        watch.join()
    finally:
        shutil.rmtree(db, ignore_errors=True)
    return wall, json.loads(out), err.decode(errors="replace"), watch


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("qv_dev")
    parser.add_argument("home")
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--stop-first-helper", action="store_true")
    parser.add_argument("--innocent-below")
    parser.add_argument("--items", action="store_true", help="print every item of code/")
    args = parser.parse_args()
    home = os.path.abspath(args.home)
    code = home + "/code/"
    for run in range(args.runs):
        wall, result, err, watch = scan(args.qv_dev, home, args.stop_first_helper)
        items = result["items"] if "items" in result else result["scan"]["items"]
        innocent = {"answered": 0, "unknown": 0}
        hostile = {"answered": 0, "unknown": 0}
        lanes = {}
        for item in items:
            if item.get("kind") != "build-output" or not item["path"].startswith(code):
                continue
            rel = item["path"][len(code):]
            repo = rel.rsplit("/", 1)[0]
            answered = "uncommitted" in item["why"] and "unpushed:?" not in item.get("flags", [])
            if any(part.startswith(HOSTILE) for part in repo.split("/")):
                hostile["answered" if answered else "unknown"] += 1
            elif not args.innocent_below or rel.startswith(args.innocent_below + "/"):
                innocent["answered" if answered else "unknown"] += 1
                lanes[item["lane"]] = lanes.get(item["lane"], 0) + 1
            if args.items:
                print(f"  {rel}: {item['lane']} {item.get('flags', [])} {item['why']}")
        notes = [line for line in err.splitlines() if line.startswith("quorvane:")]
        print(json.dumps({"run": run + 1, "wall_s": round(wall, 2), "innocent": innocent,
                          "innocent_lanes": lanes, "hostile": hostile,
                          "most_at_once": {"processes": watch.most["processes"],
                                           "gits": watch.most["gits"],
                                           "rss_mb": round(watch.most["rss"] / 2**20, 1),
                                           "data_mb": round(watch.most["data"] / 2**20, 1)},
                          "stopped_helper": watch.stopped, "said": notes}))


if __name__ == "__main__":
    main()
