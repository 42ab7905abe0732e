#!/usr/bin/env python3
"""Per-call client cost: wall time (hyperfine) and peak memory (/usr/bin/time -v) of
`pelk --version` and `pelk host list` (20 saved hosts; a local command, no daemon), beside the
nearest OpenSSH calls: `ssh -V` and `ssh -G HOST` (reads its config and prints the result); and
what the first call after the daemon went pays: `pelk daemon start` with none running (the staged
program's check, the start and the wait until it answers), beside `pelk --version`."""

from shlex import join

from pelkbench import Row, World, hyperfine, main_for, peak_rss_kib, runs

HOSTS = 20


def run() -> list[Row]:
    aliases = [f"c{i:02d}" for i in range(1, HOSTS + 1)]
    with World("client") as w:
        home = w.pelk_home("client", aliases)
        argv = {
            "pelk-version": w.pelk_argv(home, "--version"),
            "pelk-list": w.pelk_argv(home, "host", "list"),
            "ssh-version": ["ssh", "-V"],
            "ssh-config": w.ssh_argv("c01")[:-1] + ["-G", "c01"],
        }
        t = hyperfine(w, {k: join(v) for k, v in argv.items()}, runs=runs(100), warmup=5)
        peak = {k: peak_rss_kib(w, v, runs=runs(10)) / 1024 for k, v in argv.items()}
        start = hyperfine(w, {"pelk-start": w.pelk_cmd(home, "daemon", "start")}, runs=runs(30), warmup=2,
                          prepare=w.pelk_cmd(home, "daemon", "stop", "--force"))
        t.update(start)
    ms = {k: v * 1000 for k, v in t.items()}
    return [
        Row("`pelk --version`, wall", ms["pelk-version"], "ms", "`ssh -V`", ms["ssh-version"]),
        Row("`pelk --version`, peak RSS", peak["pelk-version"], "MiB", "`ssh -V`", peak["ssh-version"]),
        Row(f"`pelk host list` ({HOSTS} hosts), wall", ms["pelk-list"], "ms", "`ssh -G HOST`", ms["ssh-config"]),
        Row(f"`pelk host list` ({HOSTS} hosts), peak RSS", peak["pelk-list"], "MiB", "`ssh -G HOST`",
            peak["ssh-config"]),
        Row("`pelk daemon start`, none running, wall", ms["pelk-start"], "ms", "`pelk --version`",
            ms["pelk-version"]),
    ]


if __name__ == "__main__":
    main_for(run)
