#!/usr/bin/env python3
"""Writes a home folder with one plain git repository whose node_modules is
large enough to become an item, and N small repositories whose git folder
holds a FIFO where git and libgit2 read a file (HEAD, packed-refs,
info/grafts, index, in turn): each read of it blocks until a time limit.

    bench/hostile_home.py HOME [--hostile N] [--large] [--user-fifo]

--large gives each hostile repository a node_modules large enough to become
an item too, so the scan reads its answers.

--user-fifo also puts a FIFO at the home's .config/git/ignore, which every
git and every fresh git helper reads. With --hostile 0 the same home without
the hostile repositories, to time against.

Needs git. Nothing outside HOME is touched.
"""
import argparse
import os
import subprocess

FIFO_AT = ["HEAD", "packed-refs", "info/grafts", "index"]


def git(cwd, *args):
    env = dict(os.environ, GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1",
               GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@e", GIT_COMMITTER_NAME="t",
               GIT_COMMITTER_EMAIL="t@e")
    subprocess.run(["git", "-c", "init.defaultBranch=main", *args], cwd=cwd, env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def repo(path, node_modules_bytes):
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
    git(path, "commit", "-q", "-m", "first")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("home")
    parser.add_argument("--hostile", type=int, default=12)
    parser.add_argument("--large", action="store_true")
    parser.add_argument("--user-fifo", action="store_true")
    args = parser.parse_args()
    home = os.path.abspath(args.home)
    os.makedirs(home, exist_ok=True)
    repo(os.path.join(home, "code", "plain"), 24 * 1024 * 1024)
    for i in range(args.hostile):
        path = os.path.join(home, "code", f"hostile{i:03d}")
        repo(path, 24 * 1024 * 1024 if args.large else 4096)
        target = os.path.join(path, ".git", FIFO_AT[i % len(FIFO_AT)])
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if os.path.exists(target):
            os.unlink(target)
        os.mkfifo(target)
    if args.user_fifo:
        folder = os.path.join(home, ".config", "git")
        os.makedirs(folder, exist_ok=True)
        os.mkfifo(os.path.join(folder, "ignore"))


if __name__ == "__main__":
    main()
