#!/usr/bin/env python3
"""Input throughput: 100 MB of standard input for a remote command, `pelk exec H --stdin -- wc -c`
(warm daemon) against `ssh H wc -c` over a warm ControlMaster, both fed from the same file.

pelk carries the input inside its one request line (Base64 in JSON), so every full copy of it on
the way (client, daemon, channel) shows here; ssh streams it."""

import os
import subprocess
from shlex import join, quote

from pelkbench import Row, World, hyperfine, main_for, runs

MB = 1_000_000
SIZE = 100 * MB


def run() -> list[Row]:
    with World("input") as w:
        data = w.dir / "input.bin"
        with open(data, "wb") as f:
            f.write(os.urandom(SIZE))
        home = w.pelk_home("input", ["h1"])
        w.run(w.pelk_argv(home, "exec", "h1", "--", "true"))
        subprocess.run(w.ssh_argv("h1", "true", control=True), env=w.env, check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        w.masters.append("h1")

        def fed(argv: list[str]) -> str:
            return join(["sh", "-c", f"{join(argv)} < {quote(str(data))}"])
        t = hyperfine(w, {
            "pelk": fed(w.pelk_argv(home, "exec", "h1", "--stdin", "--", "wc", "-c")),
            "ssh-cm": fed(w.ssh_argv("h1", "wc", "-c", control=True)),
        }, runs=runs(3), warmup=0)
    ms = {k: v * 1000 for k, v in t.items()}
    rate = {k: SIZE / MB / v for k, v in t.items()}
    return [Row("exec `wc -c`, 100 MB of stdin", ms["pelk"], "ms", "ssh, warm ControlMaster", ms["ssh-cm"], "",
                note=f"{rate['pelk']:.0f} vs {rate['ssh-cm']:.0f} MB/s")]


if __name__ == "__main__":
    main_for(run)
