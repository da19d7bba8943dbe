#!/usr/bin/env python3
"""Adds the places whose items are judged by when they were last used to a
home folder made by gen_home.py, so the scan's reading of access times has
something to read.

    add_runtimes.py HOME

- .pyenv/versions: nine Python versions of 4,000 files each (about 80 MB
  each, as an installed CPython with its standard library), and
  .pyenv/version naming one of them;
- .ollama/models: a manifest and four blobs of 500 MB to 1 GB;
- .cache/huggingface/hub: three models of a few large files each.

Bulk data is allocated with posix_fallocate (real blocks, nothing written).
HOME must exist and must not hold these folders yet.
"""

import os
import sys

from gen_home import KIB, MIB, fill, folder, touch, write

PYTHONS = ["3.8.18", "3.9.18", "3.10.13", "3.11.7", "3.12.1", "3.12.2", "3.13.0",
           "pypy3.10-7.3.15", "miniconda3-latest"]


def pyenv(home):
    versions = folder(home, ".pyenv", "versions")
    for name in PYTHONS:
        lib = folder(versions, name, "lib", "python3")
        for k in range(40):  # 40 packages of 100 modules: 4,000 files
            fill(os.path.join(lib, f"pkg{k:02d}"), 99, 20 * KIB, "mod", ".py")
        touch(os.path.join(versions, name, "lib", "libpython3.so"), 2 * MIB)
    write(os.path.join(home, ".pyenv", "version"), PYTHONS[4] + "\n")


def ollama(home):
    blobs = folder(home, ".ollama", "models", "blobs")
    for k, size in enumerate((500, 700, 900, 1000)):
        touch(os.path.join(blobs, f"sha256-{k:064x}"), size * MIB)
    manifest = folder(home, ".ollama", "models", "manifests", "registry.ollama.ai", "library", "llama")
    write(os.path.join(manifest, "latest"), "{}\n")


def huggingface(home):
    hub = folder(home, ".cache", "huggingface", "hub")
    for model in ("models--openai--whisper-small", "models--bert--base", "models--t5--small"):
        blobs = folder(hub, model, "blobs")
        for k in range(3):
            touch(os.path.join(blobs, f"blob{k}"), 120 * MIB)
        folder(hub, model, "snapshots", "main")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    home = os.path.abspath(sys.argv[1])
    if not os.path.isdir(home):
        sys.exit(f"{home} is not a folder")
    if os.path.exists(os.path.join(home, ".pyenv")):
        sys.exit(f"{home} has a .pyenv already")
    pyenv(home)
    ollama(home)
    huggingface(home)


if __name__ == "__main__":
    main()
