#!/usr/bin/env python3
"""Fan-out: `pelk exec @all -- true` over 20 and 100 host aliases (warm daemon) against
parallel-ssh over the same aliases, fresh connections (its normal use) and over warm
ControlMaster sockets. Every alias points at the one local sshd (see World)."""

import shlex
import subprocess

from pelkbench import Row, World, established_to, hyperfine, main_for, runs

PSSH_WIDTH = 32  # parallel-ssh's default -p; pelk's widest fan-out is exec_concurrency, also 32


def run() -> list[Row]:
    rows: list[Row] = []
    aliases = [f"f{i:03d}" for i in range(1, 101)]
    with World("fanout") as w:
        for n in (20, 100):
            home = w.pelk_home(f"n{n}", aliases[:n])
            hosts = w.dir / f"hosts{n}"
            hosts.write_text("\n".join(aliases[:n]) + "\n")
            pssh = ["parallel-ssh", "-h", str(hosts), "-p", str(PSSH_WIDTH), "-t", "0",
                    "-x", f"-F {w.ssh_config}"]
            pssh_cm = pssh + w.control_options("-O")
            w.masters.extend(aliases[:n])
            before = established_to(w.sshd.port)
            # Starts the daemon, records every host key and pools one connection per alias.
            w.run(w.pelk_argv(home, "exec", "@all", "--", "true"))
            pooled = established_to(w.sshd.port) - before
            if pooled < n:
                raise RuntimeError(f"pelk pooled {pooled} connections for {n} aliases")
            subprocess.run(pssh_cm + ["true"], env=w.env, check=True, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            t = hyperfine(w, {
                "pelk": w.pelk_cmd(home, "exec", "@all", "--", "true"),
                "pelk-32": w.pelk_cmd(home, "exec", "--parallel", str(PSSH_WIDTH), "@all", "--", "true"),
                "pssh": shlex.join(pssh + ["true"]),
                "pssh-cm": shlex.join(pssh_cm + ["true"]),
            }, runs=runs(15 if n == 100 else 20), warmup=2)
            ms = {k: v * 1000 for k, v in t.items()}
            target = "< 1" if n == 100 else ""
            rows += [
                Row(f"exec @all `true`, {n} hosts", ms["pelk"], "ms", "parallel-ssh -p 32", ms["pssh"], target,
                    note="default width 8"),
                Row(f"exec @all `true`, {n} hosts", ms["pelk-32"], "ms", "parallel-ssh -p 32", ms["pssh"], target,
                    note="--parallel 32"),
                Row(f"exec @all `true`, {n} hosts", ms["pelk-32"], "ms", "parallel-ssh -p 32, warm ControlMasters",
                    ms["pssh-cm"], note="--parallel 32"),
            ]
    return rows


if __name__ == "__main__":
    main_for(run)
