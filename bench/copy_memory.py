#!/usr/bin/env python3
"""Daemon memory around one large copy: the resident set (VmRSS) of an idle daemon, its peak
(VmHWM) while it copies a tree of $PELK_BENCH_MEMORY_FILES small files (default 100000, 1-2 KiB in
200 folders) up to the loopback sshd and then back down, and its resident set once each copy has
ended. What a finished request used is given back: the daemon returns to about its idle size."""

import os
import random
import time
from pathlib import Path

from pelkbench import Row, World, log, main_for, proc_status_kib

FILES = int(os.environ.get("PELK_BENCH_MEMORY_FILES", "100000"))


def make_tree(root: Path, files: int) -> None:
    rng = random.Random(23)
    for i in range(files):
        folder = root / f"d{i % 200:03d}"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / f"f{i:06d}.txt").write_bytes(rng.randbytes(rng.randint(1024, 2048)))


def settled_rss(pid: int) -> int:
    """VmRSS once the daemon has handed back what it freed (it does when it goes idle)."""
    time.sleep(2.0)
    log(f"daemon RSS {proc_status_kib(pid, 'VmRSS')} KiB: anonymous {proc_status_kib(pid, 'RssAnon')} KiB, "
        f"files {proc_status_kib(pid, 'RssFile')} KiB, threads {proc_status_kib(pid, 'Threads')}")
    return proc_status_kib(pid, "VmRSS")


def run() -> list[Row]:
    mib = 1 / 1024
    rows: list[Row] = []
    with World("copy-memory") as w:
        home = w.pelk_home("copy-memory", ["h1"])
        w.run(w.pelk_argv(home, "exec", "h1", "--", "true"))
        pid = w.daemon_pid(home)
        idle = settled_rss(pid)
        rows.append(Row("daemon RSS, idle (one pooled connection)", idle * mib, "MiB"))

        src = w.dir / "tree"
        make_tree(src, FILES)
        up = w.dir / "up"
        down = w.dir / "down"
        for name, argv in (("upload", w.pelk_argv(home, "cp", str(src), f"h1:{up}/")),
                           ("download", w.pelk_argv(home, "cp", f"h1:{up}/tree", f"{down}/"))):
            start = time.monotonic()
            w.run(argv)
            log(f"{name} of {FILES} files: {time.monotonic() - start:.1f} s")
            peak = proc_status_kib(pid, "VmHWM")
            after = settled_rss(pid)
            rows.append(Row(f"daemon RSS after a {FILES}-file {name}", after * mib, "MiB", "idle", idle * mib,
                            note=f"peak so far {peak * mib:.1f} MiB"))
    return rows


if __name__ == "__main__":
    main_for(run)
