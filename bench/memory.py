#!/usr/bin/env python3
"""Daemon memory: resident set (VmRSS) and its peak (VmHWM) from /proc/PID/status, idle and
with 50 pooled connections, beside what OpenSSH needs to keep 50 connections warm: 50
ControlMaster processes (their summed RSS, and PSS, which shares common pages fairly)."""

import subprocess
import time
from concurrent.futures import ThreadPoolExecutor

from pelkbench import Row, World, established_to, main_for, proc_status_kib, pss_kib

HOSTS = 50


def settle() -> None:
    time.sleep(1.0)  # let freed memory and finished requests settle


def run() -> list[Row]:
    aliases = [f"m{i:02d}" for i in range(1, HOSTS + 1)]
    with World("memory") as w:
        home = w.pelk_home("memory", aliases)
        w.run(w.pelk_argv(home, "daemon", "start"))
        settle()
        pid = w.daemon_pid(home)
        idle_rss, idle_hwm = proc_status_kib(pid, "VmRSS"), proc_status_kib(pid, "VmHWM")
        idle_pss = pss_kib(pid)

        before = established_to(w.sshd.port)
        w.run(w.pelk_argv(home, "exec", "--parallel", "32", "@all", "--", "true"))
        settle()
        pooled = established_to(w.sshd.port) - before
        if pooled < HOSTS:
            raise RuntimeError(f"pelk pooled {pooled} connections for {HOSTS} aliases")
        rss, hwm, pss = proc_status_kib(pid, "VmRSS"), proc_status_kib(pid, "VmHWM"), pss_kib(pid)

        def warm(alias: str) -> None:
            subprocess.run(w.ssh_argv(alias, "true", control=True), env=w.env, check=True,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        w.masters.extend(aliases)
        with ThreadPoolExecutor(16) as pool:
            list(pool.map(warm, aliases))
        settle()
        masters = [w.master_pid(a) for a in aliases]
        ssh_rss = sum(proc_status_kib(p, "VmRSS") for p in masters)
        ssh_pss = sum(pss_kib(p) for p in masters)

    mib = 1 / 1024
    return [
        Row("daemon RSS, idle", idle_rss * mib, "MiB", note=f"peak {idle_hwm * mib:.1f} MiB, PSS {idle_pss * mib:.1f}"),
        Row(f"daemon RSS, {HOSTS} pooled connections", rss * mib, "MiB", f"{HOSTS} ssh ControlMasters, summed RSS",
            ssh_rss * mib, note=f"peak {hwm * mib:.1f} MiB"),
        Row(f"daemon PSS, {HOSTS} pooled connections", pss * mib, "MiB", f"{HOSTS} ssh ControlMasters, summed PSS",
            ssh_pss * mib),
    ]


if __name__ == "__main__":
    main_for(run)
