#!/usr/bin/env python3
"""Builds a realistic home folder for the whole-scan benchmark.

    gen_home.py DEST [--many]

About 1.9 GB allocated in about 240,000 files:

- code/: four git repositories with real history (made with the git on PATH),
  each a project with build output the scan judges:
    web-app     package.json + lock file, node_modules, dist/ (ignored by git,
                so git is asked whether it tracks it), .next/, uncommitted edits
    api-server  Cargo.toml, target/
    ml-tool     pyproject.toml, .venv (pyvenv.cfg), build/ (ignored), .mypy_cache
    site        package.json + yarn.lock, node_modules, coverage/ (tracked by git,
                so it is not offered)
- Documents/archive: the 200,000-file tree, small files in 2,000 folders;
- .cache (pip, yarn), .npm/_cacache, the Trash, Downloads with an installer
  image of 320 MB, and a handful of ordinary folders.

--many adds a developer's many repositories (about 2.5 GB more): code/many/
holds 200 small repositories (a dozen source files, two commits; one in two
has a remote-tracking branch, one in three uncommitted edits), each with the
build output a project of its kind leaves, by its number modulo 5:
    0  package.json, node_modules of 1.5 MB (below the 20 MB floor)
    1  package.json + lock file, node_modules of 24 MB
    2  Cargo.toml, target/ of 26 MB
    3  dist/ of 2 MB that git ignores (git is asked whether it tracks it)
    4  no build output (never built)
and code/monorepo, one large repository: 20,000 tracked files in 400 folders,
120 commits, a node_modules of 150 MB and a build/ of 30 MB that git ignores.

Bulk data is allocated with posix_fallocate (real blocks, nothing written), so
a build takes seconds. The layout is fixed, so two builds give the same tree
(modification times aside). Once everything is written, each repository's
index is refreshed (git status), as a developer's own use of git leaves it:
an index written in the same instant as its files marks them "racily clean",
and git then reads every such file whole on every status (the scan asks with
--no-optional-locks, so it never writes the refreshed index back). Before
this step the site's status read its 24 MB of tracked coverage on every scan
(0.13 s). DEST must not exist; it is built under a temporary
name and renamed.
"""

import os
import shutil
import subprocess
import sys

KIB = 1024
MIB = 1024 * 1024


def touch(path, size=0):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    try:
        if size:
            os.posix_fallocate(fd, 0, size)
    finally:
        os.close(fd)


def write(path, text):
    with open(path, "x") as f:
        f.write(text)


def folder(*parts):
    path = os.path.join(*parts)
    os.makedirs(path, exist_ok=True)
    return path


def fill(path, count, size, prefix="f", ext=".bin"):
    """`count` files of `size` bytes in `path`."""
    folder(path)
    for k in range(count):
        touch(os.path.join(path, f"{prefix}{k:05d}{ext}"), size)


def packages(nm, count, files_each, size):
    """An installed node_modules: `count` packages of `files_each` files."""
    folder(nm)
    for i in range(count):
        p = folder(nm, f"pkg-{i:04d}")
        write(os.path.join(p, "package.json"), '{"name": "pkg-%d", "version": "1.0.0"}\n' % i)
        fill(os.path.join(p, "lib"), files_each - 1, size, "m", ".js")


GIT_ENV = {
    "GIT_AUTHOR_NAME": "Bench",
    "GIT_AUTHOR_EMAIL": "bench@example.invalid",
    "GIT_COMMITTER_NAME": "Bench",
    "GIT_COMMITTER_EMAIL": "bench@example.invalid",
    "GIT_CONFIG_NOSYSTEM": "1",
    "GIT_CONFIG_GLOBAL": "/dev/null",
}


def git(repo, *args):
    env = dict(os.environ, **GIT_ENV)
    subprocess.run(["git", "-C", repo, *args], check=True, env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def repo(path, ignore, commits=3):
    """A repository of source files with `commits` commits and no remote."""
    folder(path)
    git(path, "init", "-q", "-b", "main")
    write(os.path.join(path, ".gitignore"), "".join(f"{i}/\n" for i in ignore))
    src = folder(path, "src")
    for c in range(commits):
        for k in range(40):
            write(os.path.join(src, f"module_{c}_{k}.txt"), f"commit {c} file {k}\n" * 20)
        git(path, "add", "-A")
        git(path, "commit", "-q", "-m", f"change {c}")


def web_app(code):
    p = os.path.join(code, "web-app")
    repo(p, ["node_modules", "dist", ".next"])
    write(os.path.join(p, "package.json"), '{"name": "web-app"}\n')
    write(os.path.join(p, "package-lock.json"), "{}\n")
    git(p, "add", "-A")
    git(p, "commit", "-q", "-m", "package")
    packages(os.path.join(p, "node_modules"), 600, 20, 12 * KIB)      # 12,000 files, 140 MB
    fill(os.path.join(p, "dist"), 40, 600 * KIB, "bundle-", ".js")   # 24 MB
    fill(os.path.join(p, ".next", "cache"), 300, 128 * KIB)          # 38 MB
    for k in range(5):  # edits not yet committed
        with open(os.path.join(p, "src", f"module_0_{k}.txt"), "a") as f:
            f.write("edited\n")


def api_server(code):
    p = os.path.join(code, "api-server")
    repo(p, ["target"])
    write(os.path.join(p, "Cargo.toml"), '[package]\nname = "api-server"\n')
    git(p, "add", "-A")
    git(p, "commit", "-q", "-m", "cargo")
    for profile in ("debug", "release"):
        t = os.path.join(p, "target", profile)
        fill(os.path.join(t, "deps"), 600, 160 * KIB, "lib", ".rlib")   # 94 MB each
        fill(os.path.join(t, "incremental"), 400, 16 * KIB)


def ml_tool(code):
    p = os.path.join(code, "ml-tool")
    repo(p, [".venv", "build", ".mypy_cache"])
    write(os.path.join(p, "pyproject.toml"), '[project]\nname = "ml-tool"\n')
    git(p, "add", "-A")
    git(p, "commit", "-q", "-m", "pyproject")
    venv = folder(p, ".venv")
    write(os.path.join(venv, "pyvenv.cfg"), "home = /usr/bin\n")
    for k in range(60):  # 3,000 files, 120 MB
        fill(os.path.join(venv, "lib", "python3.11", "site-packages", f"dist{k:02d}"), 50, 40 * KIB,
             "mod", ".py")
    fill(os.path.join(p, "build", "lib"), 120, 256 * KIB)             # 30 MB
    fill(os.path.join(p, ".mypy_cache", "3.11"), 700, 32 * KIB)       # 22 MB


def site(code):
    p = os.path.join(code, "site")
    repo(p, ["node_modules"])
    write(os.path.join(p, "package.json"), '{"name": "site"}\n')
    write(os.path.join(p, "yarn.lock"), "\n")
    fill(os.path.join(p, "coverage"), 30, 800 * KIB, "report-", ".html")  # tracked
    git(p, "add", "-A")
    git(p, "commit", "-q", "-m", "coverage")
    packages(os.path.join(p, "node_modules"), 250, 20, 12 * KIB)      # 5,000 files, 58 MB


def small_repo(many, i):
    p = os.path.join(many, f"small-{i:03d}")
    kind = i % 5
    ignore = {0: ["node_modules"], 1: ["node_modules"], 2: ["target"], 3: ["dist"], 4: []}[kind]
    folder(p)
    git(p, "init", "-q", "-b", "main")
    write(os.path.join(p, ".gitignore"), "".join(f"{x}/\n" for x in ignore))
    if kind in (0, 1):
        write(os.path.join(p, "package.json"), '{"name": "small-%d"}\n' % i)
    if kind == 1:
        write(os.path.join(p, "package-lock.json"), "{}\n")
    if kind == 2:
        write(os.path.join(p, "Cargo.toml"), '[package]\nname = "small-%d"\n' % i)
    src = folder(p, "src")
    for c in range(2):
        for k in range(6):
            write(os.path.join(src, f"part_{c}_{k}.txt"), f"repo {i} commit {c} file {k}\n" * 10)
        git(p, "add", "-A")
        git(p, "commit", "-q", "-m", f"change {c}")
    if i % 2 == 0:  # pushed once: the last commit is on the remote
        git(p, "update-ref", "refs/remotes/origin/main", "HEAD")
    if i % 3 == 0:
        with open(os.path.join(src, "part_0_0.txt"), "a") as f:
            f.write("edited\n")
    if kind == 0:
        packages(os.path.join(p, "node_modules"), 30, 6, 8 * KIB)       # 180 files, 1.5 MB
    elif kind == 1:
        packages(os.path.join(p, "node_modules"), 60, 10, 40 * KIB)     # 600 files, 24 MB
    elif kind == 2:
        fill(os.path.join(p, "target", "debug", "deps"), 100, 256 * KIB, "lib", ".rlib")  # 26 MB
        fill(os.path.join(p, "target", "debug", "incremental"), 50, 4 * KIB)
    elif kind == 3:
        fill(os.path.join(p, "dist"), 20, 100 * KIB, "bundle-", ".js")  # 2 MB


def monorepo(many):
    p = os.path.join(many, "..", "monorepo")
    folder(p)
    git(p, "init", "-q", "-b", "main")
    write(os.path.join(p, ".gitignore"), "node_modules/\nbuild/\n")
    write(os.path.join(p, "package.json"), '{"name": "monorepo"}\n')
    write(os.path.join(p, "package-lock.json"), "{}\n")
    for d in range(400):
        sub = folder(p, "packages", f"pkg-{d:03d}", "src")
        for k in range(50):
            write(os.path.join(sub, f"file_{k:02d}.ts"), f"export const v{k} = {d};\n")
    git(p, "add", "-A")
    git(p, "commit", "-q", "-m", "import")
    for c in range(119):  # a history: one package touched per commit
        with open(os.path.join(p, "packages", f"pkg-{c:03d}", "src", "file_00.ts"), "a") as f:
            f.write(f"// change {c}\n")
        git(p, "commit", "-q", "-a", "-m", f"change {c}")
    git(p, "update-ref", "refs/remotes/origin/main", "HEAD~3")
    packages(os.path.join(p, "node_modules"), 1000, 12, 12 * KIB)      # 12,000 files, 150 MB
    fill(os.path.join(p, "build"), 120, 256 * KIB)                    # 30 MB


def many_repos(home):
    many = folder(home, "code", "many")
    for i in range(200):
        small_repo(many, i)
    monorepo(many)


def documents(home):
    """The 200,000-file tree: 20 years of 100 folders of 100 small files."""
    archive = folder(home, "Documents", "archive")
    for y in range(20):
        year = folder(archive, f"{2005 + y}")
        for m in range(100):
            leaf = folder(year, f"batch-{m:02d}")
            for k in range(100):
                write(os.path.join(leaf, f"note-{k:03d}.txt"), "x\n")


def the_rest(home):
    fill(os.path.join(home, ".cache", "pip", "http"), 300, 256 * KIB)    # 75 MB
    fill(os.path.join(home, ".cache", "yarn", "v6"), 2000, 24 * KIB)     # 47 MB
    fill(os.path.join(home, ".npm", "_cacache", "content-v2"), 1000, 64 * KIB)  # 63 MB
    fill(os.path.join(home, ".local", "share", "Trash", "files"), 10, 2 * MIB)  # 20 MB
    folder(home, ".local", "share", "Trash", "info")
    touch(os.path.join(folder(home, "Downloads"), "debian-12-netinst.iso"), 320 * MIB)
    fill(os.path.join(home, "Pictures", "2025"), 40, 1 * MIB, "img-", ".jpg")  # 40 MB
    fill(os.path.join(home, ".config", "app"), 50, 4 * KIB, "c", ".conf")
    folder(home, "Desktop")
    folder(home, "Music")


def main():
    args = sys.argv[1:]
    many = "--many" in args
    args = [a for a in args if a != "--many"]
    if len(args) != 1:
        sys.exit(__doc__)
    dest = os.path.abspath(args[0])
    if os.path.exists(dest):
        sys.exit(f"{dest} exists already")
    if shutil.which("git") is None:
        sys.exit("gen_home: git is not on PATH")
    tmp = dest + ".building"
    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(tmp)
    code = folder(tmp, "code")
    web_app(code)
    api_server(code)
    ml_tool(code)
    site(code)
    documents(tmp)
    the_rest(tmp)
    if many:
        many_repos(tmp)
    for dirpath, dirnames, _ in os.walk(tmp):
        if ".git" in dirnames:
            git(dirpath, "status", "--porcelain")
            dirnames[:] = [d for d in dirnames if d not in (".git", "node_modules", "target")]
        else:
            dirnames[:] = [d for d in dirnames if d not in ("node_modules", "target", "Documents")]
    os.rename(tmp, dest)


if __name__ == "__main__":
    main()
