#!/usr/bin/env python3
"""Exec latency: `pelk exec H -- true` with a warm daemon against `ssh H true` over a fresh
connection and over a warm ControlMaster socket (the fastest thing OpenSSH offers)."""

import subprocess

from pelkbench import Row, World, hyperfine, main_for, runs


def run() -> list[Row]:
    with World("latency") as w:
        home = w.pelk_home("latency", ["h1"])
        # Starts the daemon, records the host key and pools the connection.
        w.run(w.pelk_argv(home, "exec", "h1", "--", "true"))
        # Starts the ControlMaster (it detaches onto /dev/null).
        subprocess.run(w.ssh_argv("h1", "true", control=True), env=w.env, check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        w.masters.append("h1")
        t = hyperfine(w, {
            "pelk": w.pelk_cmd(home, "exec", "h1", "--", "true"),
            "ssh-cm": w.ssh_cmd("h1", "true", control=True),
            "ssh": w.ssh_cmd("h1", "true"),
        }, runs=runs(40), warmup=3)
    ms = {k: v * 1000 for k, v in t.items()}
    return [
        Row("exec `true`, warm daemon", ms["pelk"], "ms", "ssh, warm ControlMaster", ms["ssh-cm"], "<= 1"),
        Row("exec `true`, warm daemon", ms["pelk"], "ms", "ssh, fresh connection", ms["ssh"], "<= 0.2"),
    ]


if __name__ == "__main__":
    main_for(run)
