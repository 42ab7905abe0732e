#!/usr/bin/env python3
"""Exec latency: `pelk exec H -- true` with a warm daemon against `ssh H true` over a fresh
connection and over a warm ControlMaster socket (the fastest thing OpenSSH offers).

pelk does not send `true` alone: every exec goes out wrapped so that any login shell hands it
to a POSIX shell and reports the process id (that wire text is fixed). The host pays for that
wrapper (a second shell, `tr`, a third shell), so one more baseline sends ssh the very same text
over the warm ControlMaster: it shows what pelk itself adds."""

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
        # shlex.join in ssh_cmd quotes the wrapped text once for the local shell; ssh then passes
        # it to the login shell on the host as pelk's exec request does.
        t = hyperfine(w, {
            "pelk": w.pelk_cmd(home, "exec", "h1", "--", "true"),
            "ssh-cm": w.ssh_cmd("h1", "true", control=True),
            "ssh": w.ssh_cmd("h1", "true"),
            "ssh-cm-wrapped": w.ssh_cmd("h1", wrapped_exec_text("true"), control=True),
        }, runs=runs(40), warmup=3)
    ms = {k: v * 1000 for k, v in t.items()}
    return [
        Row("exec `true`, warm daemon", ms["pelk"], "ms", "ssh, warm ControlMaster", ms["ssh-cm"], "<= 1"),
        Row("exec `true`, warm daemon", ms["pelk"], "ms", "ssh, fresh connection", ms["ssh"], "<= 0.2"),
        Row("exec `true`, warm daemon", ms["pelk"], "ms", "ssh, warm ControlMaster, pelk's wrapped text",
            ms["ssh-cm-wrapped"], ""),
    ]


POSIX_SHELLS = "sh|bash|zsh|dash|ksh|ksh93|mksh|oksh|loksh|pdksh|ash|yash|posh"


def wrapped_exec_text(script: str) -> str:
    """The text pelk's exec request carries for a plain command (no pty)."""
    def quote(text: str) -> str:
        return "'" + text.replace("'", "'\\''") + "'"
    posix = ("printf '\\036PELK_PID=%s\\n' \"$$\"; "
             f'S=${{SHELL:-/bin/sh}}; case "${{S##*/}}" in {POSIX_SHELLS}) ;; *) S=$(command -v bash 2>/dev/null '
             f'|| echo /bin/sh) ;; esac; [ -x "$S" ] || S=/bin/sh; PELK_SH=$S; export PELK_SH; exec "$S" -c '
             f"{quote(script)}")
    payload = posix.translate({ord("'"): "\x01", ord("\n"): "\x02", ord("!"): "\x03", ord("\\"): "\x04"})
    return ("exec sh -c 'eval \"$(printf %s \"$1\" | tr \"\\001\\002\\003\\004\" \"\\047\\012\\041\\134\")\"' "
            f"pelk '{payload}'")


if __name__ == "__main__":
    main_for(run)
