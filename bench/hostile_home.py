#!/usr/bin/env python3
"""Writes a home folder of git repositories that hold git or its helper, for
timing a whole scan (`qv-dev --home HOME --db DB scan`) against them.

    bench/hostile_home.py HOME [--hostile N] [--fifo-at PLACES] [--large]
                               [--plain-after] [--dev-zero N] [--user-fifo]
                               [--settings ROW]
    bench/hostile_home.py HOME --crash-mix       (into an existing home)

By default: one plain repository (code/plain) whose node_modules is large
enough to become an item, and N (12) small repositories whose git folder
holds a FIFO where git and libgit2 read a file (HEAD, packed-refs,
info/grafts, index, in turn): each read of it blocks until a time limit.

--fifo-at PLACES   the places to take turns at, comma-separated (HEAD,
                   packed-refs, info/grafts, index, info/exclude, or a loose
                   object: "object")
--large            each hostile repository gets a node_modules of 24 MB, an
                   item, so the scan reads its answers
--plain-after      two more plain repositories that the walk finds after the
                   hostile ones (code/zz-*), their files 30 days old: one
                   whose last commit is 30 days old too (planned, "Idle 30
                   days") and one committed today (active, "Used today")
--dev-zero N       N repositories (24 MB node_modules each) whose
                   refs/heads/main is a link to /dev/zero, and as many whose
                   info/exclude is, with core.ignorecase set so that git, not
                   the helper, is asked for their status
--user-fifo        a FIFO at the home's .config/git/ignore, which every git
                   and every git helper reads
--settings ROW     the user's git settings name a FIFO, or are huge, one way
                   of the table: nested-include, comment, quoted, continued,
                   tilde-user (needs the user's own home from the password
                   file to be HOME), huge-config (300 MB of comments),
                   many-patterns (2,000,000 patterns in the global ignore)
--crash-mix        adds to an existing home (gen_home.py --many) the three
                   repositories whose bytes crash libgit2 1.5.1 and four whose
                   .git/index is a FIFO, each with a node_modules of 24 MB,
                   under code/mix/

Needs git. Nothing outside HOME is touched, --settings tilde-user aside (a
FIFO named in the user's own home, which must be HOME).
"""
import argparse
import glob
import hashlib
import os
import pwd
import struct
import subprocess
import time
import zlib

FIFO_AT = ["HEAD", "packed-refs", "info/grafts", "index"]
DAY = 86400


def git(cwd, *args, when=None):
    env = dict(os.environ, GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1",
               GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@e", GIT_COMMITTER_NAME="t",
               GIT_COMMITTER_EMAIL="t@e")
    if when is not None:
        env["GIT_AUTHOR_DATE"] = env["GIT_COMMITTER_DATE"] = f"{int(when)} +0000"
    return subprocess.run(["git", "-c", "init.defaultBranch=main", *args], cwd=cwd, env=env,
                          check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL).stdout.decode().strip()


def backdate(path, when):
    """Every file and folder below `path`, .git aside, modified at `when`."""
    for folder, dirs, files in os.walk(path, topdown=False):
        if "/.git" in folder + "/":
            continue
        for name in files + dirs:
            if name != ".git":
                os.utime(os.path.join(folder, name), (when, when), follow_symlinks=False)
    os.utime(path, (when, when))


def repo(path, node_modules_bytes, when=None):
    os.makedirs(os.path.join(path, "node_modules", "pkg"), exist_ok=True)
    with open(os.path.join(path, "package.json"), "w") as f:
        f.write('{"name": "p"}\n')
    with open(os.path.join(path, ".gitignore"), "w") as f:
        f.write("node_modules/\n")
    with open(os.path.join(path, "package-lock.json"), "w") as f:
        f.write("{}\n")
    with open(os.path.join(path, "node_modules", "pkg", "blob"), "wb") as f:
        f.write(os.urandom(1024) * (node_modules_bytes // 1024))
    git(path, "init", "-q")
    git(path, "add", ".")
    git(path, "commit", "-q", "-m", "first", when=when)


def replace_with_fifo(target):
    os.makedirs(os.path.dirname(target), exist_ok=True)
    if os.path.lexists(target):
        os.unlink(target)
    os.mkfifo(target)


def fifo_in(path, place):
    if place == "object":
        head = git(path, "rev-parse", "HEAD")
        replace_with_fifo(os.path.join(path, ".git", "objects", head[:2], head[2:]))
    else:
        replace_with_fifo(os.path.join(path, ".git", place))


def crashing(path, kind):
    """A repository whose bytes reach a memory fault of libgit2 1.5.1."""
    repo(path, 24 * 1024 * 1024)
    gitdir = os.path.join(path, ".git")
    if kind == "cache-tree":
        p = os.path.join(gitdir, "index")
        b = open(p, "rb").read()[:-20]
        count = struct.unpack(">I", b[8:12])[0]
        at = 12
        for _ in range(count):
            name = struct.unpack(">H", b[at + 60:at + 62])[0] & 0xfff
            at += (62 + name + 8) // 8 * 8
        tree = b"\x001 1\n" + bytes(20) + (b"a\x001 1\n" + bytes(20)) * 200000
        out = b[:at] + b"TREE" + struct.pack(">I", len(tree)) + tree
        open(p, "wb").write(out + hashlib.sha1(out).digest())
    elif kind == "short-header":
        head = git(path, "rev-parse", "HEAD")
        p = os.path.join(gitdir, "objects", head[:2], head[2:])
        body = zlib.decompress(open(p, "rb").read()).split(b"\0", 1)[1]
        os.chmod(p, 0o644)
        open(p, "wb").write(zlib.compress(b"commit 1\0" + body))
    elif kind == "fan-out":
        git(path, "update-ref", "refs/remotes/origin/main", "HEAD")
        git(path, "gc", "-q")
        p = glob.glob(os.path.join(gitdir, "objects", "pack", "*.idx"))[0]
        os.chmod(p, 0o644)
        b = bytearray(open(p, "rb").read())
        b[8 + 255 * 4:8 + 256 * 4] = b"\xff" * 4
        open(p, "wb").write(b)


def settings(home, row):
    folder = os.path.join(home, ".config", "git")
    os.makedirs(folder, exist_ok=True)
    config = os.path.join(home, ".gitconfig")
    fifo = os.path.join(home, "ign")
    if row == "nested-include":
        with open(config, "w") as f:
            f.write("[include]\n\tpath = inc1\n")
        with open(os.path.join(home, "inc1"), "w") as f:
            f.write("[include]\n\tpath = inc2\n")
        with open(os.path.join(home, "inc2"), "w") as f:
            f.write("[core]\n\texcludesFile = ~/ign\n")
    elif row == "comment":
        with open(config, "w") as f:
            f.write("[core]\n\texcludesFile = ~/ign ; mine\n")
    elif row == "quoted":
        with open(config, "w") as f:
            f.write('[core]\n\texcludesFile = ~/"ign"\n')
    elif row == "continued":
        with open(config, "w") as f:
            f.write("[core]\n\texcludesFile = ~/i\\\ngn\n")
    elif row == "tilde-user":
        user = pwd.getpwuid(os.getuid())
        if not os.path.samefile(user.pw_dir, home):
            raise SystemExit(f"tilde-user needs HOME to be {user.pw_dir}, the user's own")
        with open(config, "w") as f:
            f.write(f"[core]\n\texcludesFile = ~{user.pw_name}/ign\n")
    elif row == "huge-config":
        line = b"# " + b"x" * 77 + b"\n"
        block = line * 100000
        with open(config, "wb") as f:
            for _ in range(300 * 1000 * 1000 // len(block)):
                f.write(block)
        fifo = None
    elif row == "many-patterns":
        with open(os.path.join(folder, "ignore"), "w") as f:
            for i in range(2000000):
                f.write(f"pattern-{i}/*.tmp\n")
        fifo = None
    else:
        raise SystemExit(f"no settings row {row}")
    if fifo:
        os.mkfifo(fifo)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("home")
    parser.add_argument("--hostile", type=int, default=12)
    parser.add_argument("--fifo-at", default=",".join(FIFO_AT))
    parser.add_argument("--large", action="store_true")
    parser.add_argument("--plain-after", action="store_true")
    parser.add_argument("--dev-zero", type=int, default=0)
    parser.add_argument("--user-fifo", action="store_true")
    parser.add_argument("--settings")
    parser.add_argument("--crash-mix", action="store_true")
    args = parser.parse_args()
    home = os.path.abspath(args.home)
    os.makedirs(home, exist_ok=True)
    if args.crash_mix:
        mix = os.path.join(home, "code", "mix")
        for kind in ["cache-tree", "short-header", "fan-out"]:
            crashing(os.path.join(mix, f"crash-{kind}"), kind)
        for i in range(4):
            path = os.path.join(mix, f"fifo-index{i}")
            repo(path, 24 * 1024 * 1024)
            fifo_in(path, "index")
        return
    places = args.fifo_at.split(",")
    repo(os.path.join(home, "code", "plain"), 24 * 1024 * 1024)
    for i in range(args.hostile):
        path = os.path.join(home, "code", f"hostile{i:03d}")
        repo(path, 24 * 1024 * 1024 if args.large else 4096)
        fifo_in(path, places[i % len(places)])
    now = time.time()
    for i in range(args.dev_zero):
        path = os.path.join(home, "code", f"zero-ref{i}")
        repo(path, 24 * 1024 * 1024)
        ref = os.path.join(path, ".git", "refs", "heads", "main")
        os.unlink(ref)
        os.symlink("/dev/zero", ref)
        path = os.path.join(home, "code", f"zero-exclude{i}")
        repo(path, 24 * 1024 * 1024)
        git(path, "config", "core.ignorecase", "true")
        exclude = os.path.join(path, ".git", "info", "exclude")
        os.makedirs(os.path.dirname(exclude), exist_ok=True)
        if os.path.lexists(exclude):
            os.unlink(exclude)
        os.symlink("/dev/zero", exclude)
    if args.plain_after:
        old = os.path.join(home, "code", "zz-plain-old")
        repo(old, 24 * 1024 * 1024, when=now - 30 * DAY)
        backdate(old, now - 30 * DAY)
        for log in glob.glob(os.path.join(old, ".git", "logs", "**"), recursive=True):
            os.utime(log, (now - 30 * DAY, now - 30 * DAY))
        today = os.path.join(home, "code", "zz-plain-today")
        repo(today, 24 * 1024 * 1024, when=now - 30 * DAY)
        with open(os.path.join(today, "notes.txt"), "w") as f:
            f.write("today\n")
        git(today, "add", "notes.txt")
        git(today, "commit", "-q", "-m", "today", when=now)
        backdate(today, now - 30 * DAY)
    if args.user_fifo:
        folder = os.path.join(home, ".config", "git")
        os.makedirs(folder, exist_ok=True)
        os.mkfifo(os.path.join(folder, "ignore"))
    if args.settings:
        settings(home, args.settings)


if __name__ == "__main__":
    main()
