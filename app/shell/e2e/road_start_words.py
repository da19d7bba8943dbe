#!/usr/bin/python3
"""Start-up failures as the user reads them on standard error: a database
another version of Quorvane laid out differently, a data folder the program
may not use (refused for real: the program runs without root's power to read
and write any folder), and a home folder whose path is not valid UTF-8. Each
says what happened, names the file or folder, and says what to do."""
import os
import shutil
import sqlite3
import subprocess
import tempfile

from e2elib import BIN, check, finish

DATA = ".local/share/com.veltrano.quorvane"


def run(env, prefix=()):
    r = subprocess.run([*prefix, BIN], env=env, capture_output=True, timeout=60)
    return r.returncode, r.stderr.decode("utf-8", "replace")


def main():
    root = tempfile.mkdtemp(prefix="qv-e2e-start-")
    try:
        home = os.path.join(root, "home")
        data = os.path.join(home, DATA)
        os.makedirs(data, mode=0o700)
        env = dict(os.environ, HOME=home, NO_AT_BRIDGE="1", GTK_USE_PORTAL="0")
        env.pop("XDG_DATA_HOME", None)

        # A database of another version: its approvals have no label.
        db = sqlite3.connect(os.path.join(data, "quorvane.db"))
        db.execute("CREATE TABLE approvals (id TEXT PRIMARY KEY, kind TEXT NOT NULL, path TEXT, "
                   "frees INTEGER NOT NULL, free_before INTEGER NOT NULL, at INTEGER NOT NULL, "
                   "state TEXT NOT NULL)")
        db.commit()
        db.close()
        status, err = run(env)
        check("a database from another version says so, names its file and what to do",
              status != 0 and "The database at ~/.local/share/com.veltrano.quorvane/quorvane.db "
              "is from another version of Quorvane: its table \"approvals\" has no column "
              "\"label\". Move it aside and start Quorvane again to begin a new one, or update "
              "Quorvane if a newer version wrote it." in err, err[-600:])
        os.remove(os.path.join(data, "quorvane.db"))

        # A data folder nobody may use.
        os.chmod(data, 0)
        prefix = ()
        if os.geteuid() == 0:
            prefix = ("setpriv", "--bounding-set", "-dac_override,-dac_read_search",
                      "--inh-caps", "-dac_override,-dac_read_search")
        status, err = run(env, prefix)
        os.chmod(data, 0o700)
        check("an unusable data folder is named with the reason",
              status != 0 and f"can't be opened: {data}: Permission denied. Make sure you may "
              "read and write it and its folder, then start Quorvane again." in err and
              "unable to open database file" not in err, err[-600:])

        # A home folder whose path is not UTF-8.
        odd = os.path.join(root.encode(), b"j\xf6rg")
        os.makedirs(odd)
        env_bytes = {k.encode(): v.encode() for k, v in env.items()}
        env_bytes[b"HOME"] = odd
        r = subprocess.run([BIN], env=env_bytes, capture_output=True, timeout=60)
        err = r.stderr.decode("utf-8", "replace")
        check("a home folder whose path is not UTF-8 refuses to start and says why",
              r.returncode == 1 and "the path of your home folder, \"" in err and
              "j\ufffdrg\", is not valid UTF-8, so Quorvane could name nothing in it to clear."
              in err, err[-600:])
        check("and makes no data folder there",
              not os.path.exists(os.path.join(odd, DATA.encode())))
    finally:
        shutil.rmtree(root, ignore_errors=True)


finish(main)
