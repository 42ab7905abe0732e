#!/usr/bin/env python3
"""Output throughput: `pelk exec H -- 'head -c 1G /dev/zero'` (warm daemon) against `ssh H ...`
writing the stream to /dev/null, over a fresh connection and over a warm ControlMaster.

pelk decodes and filters every byte (escape and control characters, secret masking), shows a
bounded preview and saves the text in its outputs folder. NUL bytes are filtered out, so for
/dev/zero nothing reaches the disk; the second command (the same stream turned into text) also
measures the saved-output path."""

import subprocess

from pelkbench import Row, World, hyperfine, main_for, runs

COMMAND = "head -c 1G /dev/zero"
TEXT_COMMAND = "head -c 1G /dev/zero | tr '\\0' a"
MIB = 1024


def run() -> list[Row]:
    with World("throughput") as w:
        home = w.pelk_home("throughput", ["h1"])
        w.run(w.pelk_argv(home, "exec", "h1", "--", "true"))
        subprocess.run(w.ssh_argv("h1", "true", control=True), env=w.env, check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        w.masters.append("h1")
        # Each run saves 1 GiB of output; drop the earlier ones so the disk holds one at a time.
        prepare = f"find {home / 'outputs'} -type f -delete"
        t = hyperfine(w, {
            "pelk": w.pelk_cmd(home, "exec", "h1", "--", COMMAND),
            "ssh": w.ssh_cmd("h1", COMMAND),
            "ssh-cm": w.ssh_cmd("h1", COMMAND, control=True),
            "pelk-text": w.pelk_cmd(home, "exec", "h1", "--", TEXT_COMMAND),
            "ssh-text": w.ssh_cmd("h1", TEXT_COMMAND),
            "ssh-cm-text": w.ssh_cmd("h1", TEXT_COMMAND, control=True),
        }, runs=runs(6), warmup=1, prepare=prepare)
    ms = {k: v * 1000 for k, v in t.items()}
    rate = {k: MIB / v for k, v in t.items()}

    def row(name: str, pelk: str, baseline_name: str, baseline: str, target: str = "") -> Row:
        return Row(name, ms[pelk], "ms", baseline_name, ms[baseline], target,
                   note=f"{rate[pelk]:.0f} vs {rate[baseline]:.0f} MiB/s")
    return [
        row(f"exec `{COMMAND}`", "pelk", "ssh, fresh connection", "ssh", "<= 1.5"),
        row(f"exec `{COMMAND}`", "pelk", "ssh, warm ControlMaster", "ssh-cm", "<= 1.1"),
        row("exec 1 GiB of text, saved", "pelk-text", "ssh, fresh connection", "ssh-text"),
        row("exec 1 GiB of text, saved", "pelk-text", "ssh, warm ControlMaster", "ssh-cm-text", "<= 1.1"),
    ]


if __name__ == "__main__":
    main_for(run)
