#!/usr/bin/env python3
"""Builds synthetic folder trees of empty files for the walk benchmark.

    gen_tree.py wide  DEST   100,000 files in one folder
    gen_tree.py bushy DEST   about 500,000 files in 50,000 folders: projects with
                             node_modules-like fan-out, a few git repositories and a
                             plain documents tree
    gen_tree.py deep  DEST   200 nested levels, a few files at each
    gen_tree.py shallow200k DEST
                             204,800 files, one in each of 204,800 folders three levels
                             down: the walk records a node for every one of them
    gen_tree.py shallow1m DEST
                             983,040 files in 327,680 folders three levels down (two
                             files and a subfolder of one each): 329,000 nodes

The files are empty, so a tree costs inodes, not space. The layout is fixed (no
randomness), so two runs build the same tree. DEST must not exist yet; it is
built under a temporary name and renamed, so a half-built tree never passes for a
finished one.
"""

import os
import shutil
import sys


def touch(path):
    os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))


def files(folder, names):
    for n in names:
        touch(os.path.join(folder, n))


def folder(path):
    os.mkdir(path)
    return path


def build_wide(dest):
    for i in range(100_000):
        touch(os.path.join(dest, f"file-{i:06d}.dat"))


def build_deep(dest):
    here = dest
    for level in range(200):
        files(here, [f"f{k}.txt" for k in range(5)])
        here = folder(os.path.join(here, f"level-{level:03d}"))
    files(here, ["leaf.txt"])


def package(parent, name, i):
    """One installed npm package: 9 folders, 90 files."""
    p = folder(os.path.join(parent, name))
    files(p, ["package.json", "README.md", "LICENSE", "index.js", "index.d.ts", "CHANGELOG.md"])
    for sub in ("lib", "dist", "src", "types"):
        s = folder(os.path.join(p, sub))
        files(s, [f"m{k}.js" for k in range(12)])
        inner = folder(os.path.join(s, "internal"))
        files(inner, [f"i{k}.js" for k in range(9)])
    # Every seventh package carries a nested node_modules of its own.
    if i % 7 == 0:
        nm = folder(os.path.join(p, "node_modules"))
        q = folder(os.path.join(nm, f"nested-{i}"))
        files(q, ["package.json", "index.js"])


def git_dir(project):
    g = folder(os.path.join(project, ".git"))
    files(g, ["HEAD", "config", "description", "index", "packed-refs"])
    objects = folder(os.path.join(g, "objects"))
    for b in range(256):
        o = folder(os.path.join(objects, f"{b:02x}"))
        files(o, [f"{b:02x}{k:036x}" for k in range(10)])
    refs = folder(os.path.join(g, "refs"))
    folder(os.path.join(refs, "heads"))
    folder(os.path.join(refs, "tags"))


def project(parent, i):
    p = folder(os.path.join(parent, f"project-{i:02d}"))
    files(p, ["package.json", "README.md", "tsconfig.json", ".nvmrc"])
    if i % 3 != 0:
        files(p, ["package-lock.json"])
    if i % 8 == 0:
        git_dir(p)
    src = folder(os.path.join(p, "src"))
    for d in range(10):
        s = folder(os.path.join(src, f"feature-{d}"))
        files(s, [f"c{k}.ts" for k in range(8)])
    dist = folder(os.path.join(p, "dist"))
    files(dist, [f"bundle-{k}.js" for k in range(6)])
    nm = folder(os.path.join(p, "node_modules"))
    for k in range(120):
        package(nm, f"pkg-{k:03d}", k)


def documents(parent):
    docs = folder(os.path.join(parent, "Documents"))
    for a in range(50):
        year = folder(os.path.join(docs, f"archive-{a:02d}"))
        for b in range(100):
            leaf = folder(os.path.join(year, f"set-{b:02d}"))
            files(leaf, [f"doc-{k}.pdf" for k in range(8)])


def build_bushy(dest):
    code = folder(os.path.join(dest, "code"))
    for i in range(40):
        project(code, i)
    documents(dest)
    lib = folder(os.path.join(dest, "Library"))
    caches = folder(os.path.join(lib, "Caches"))
    for c in range(200):
        d = folder(os.path.join(caches, f"cache-{c:03d}"))
        files(d, [f"blob-{k}" for k in range(20)])


def build_shallow(dest, middle, leaves, with_sub):
    """16 x `middle` x `leaves` folders at depth 3, every one of which the walk
    records (folders above depth 4 always get a node), so the cost of recording
    hundreds of thousands of nodes shows."""
    for a in range(16):
        top = folder(os.path.join(dest, f"area-{a:02d}"))
        for b in range(middle):
            mid = folder(os.path.join(top, f"group-{b:02d}"))
            for c in range(leaves):
                leaf = folder(os.path.join(mid, f"item-{c:03d}"))
                if with_sub:
                    files(leaf, ["notes.txt", "data.bin"])
                    sub = folder(os.path.join(leaf, "parts"))
                    files(sub, ["part-0"])
                else:
                    files(leaf, ["notes.txt"])


BUILDERS = {
    "wide": build_wide,
    "bushy": build_bushy,
    "deep": build_deep,
    "shallow200k": lambda dest: build_shallow(dest, 64, 200, False),
    "shallow1m": lambda dest: build_shallow(dest, 64, 320, True),
}


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in BUILDERS:
        sys.exit(__doc__)
    kind, dest = sys.argv[1], os.path.abspath(sys.argv[2])
    if os.path.exists(dest):
        sys.exit(f"{dest} exists already")
    tmp = dest + ".building"
    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(tmp)
    BUILDERS[kind](tmp)
    os.rename(tmp, dest)


if __name__ == "__main__":
    main()
