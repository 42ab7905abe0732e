#!/usr/bin/env python3
"""Load: many `pelk exec` clients started at the same moment against one daemon.

  one host     N clients run `sleep 1; echo ok` on one host (a stock sshd: MaxSessions 10)
  20 hosts     N clients spread over 20 hosts, each its own sshd

Every client must end with its result (exit 0, its own "ok" line) or with BUSY (exit 75: the
admission or the daemon's request capacity was full, or the queue wait ran out); none may hang
past the deadline. The daemon's resident set (VmRSS) and open descriptors are read before the
burst, at its peak (sampled every 20 ms), and once it is over; afterwards the daemon must still
answer an exec and report no request in flight.

Usage: bench/load.py [--clients N] [--scenario one|twenty|both] [--deadline SECS]
Environment: PELK_BIN (binary to measure; default: build it), PELK_BENCH_KEEP (keep the folders).
Not a CI test: tests/engine/daemon/daemon_load_test.cpp is the small version.
"""

from __future__ import annotations

import argparse
import collections
import json
import os
import resource
import shlex
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from pelkbench import Sshd, World, log, machine, pid_alive, proc_status_kib  # noqa: E402


def open_fds(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


class Sampler:
    """Reads the daemon's VmRSS and descriptor count until stopped; keeps the largest of each."""

    def __init__(self, pid: int):
        self.pid = pid
        self.peak_rss = proc_status_kib(pid, "VmRSS")
        self.peak_fds = open_fds(pid)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while not self._stop.is_set():
            try:
                self.peak_rss = max(self.peak_rss, proc_status_kib(self.pid, "VmRSS"))
                self.peak_fds = max(self.peak_fds, open_fds(self.pid))
            except (OSError, RuntimeError):
                return  # the daemon is gone: the run reports it
            self._stop.wait(0.02)

    def stop(self) -> None:
        self._stop.set()
        self._thread.join()


def classify(code: int | None, out: str, err: str, index: int) -> str:
    if code is None:
        return "hung"
    if code == 0:
        return "ok" if out == f"ok {index}\n" else "wrong output"
    if code == 75:
        if "request capacity exhausted" in err:
            return "busy: daemon request capacity"
        if "exec capacity exhausted" in err:
            return "busy: admission full"
        if "refuses more channels" in err:
            return "busy: channel chain full"
        return "busy: queue wait"
    return f"exit {code}: {err.strip().splitlines()[0] if err.strip() else ''}"


def launcher(w: World, home: Path, hosts: list[str], clients: int, folder: Path) -> Path:
    """A bash script that starts every client at once (a fork of bash is far cheaper than one of
    this interpreter) and records each one's output and exit status in `folder`."""
    pelk = " ".join(shlex.quote(a) for a in w.pelk_argv(home))
    script = folder / "launch.sh"
    script.write_text("\n".join([
        "#!/bin/bash",
        f"cd {shlex.quote(str(folder))}",
        "hosts=(" + " ".join(shlex.quote(h) for h in hosts) + ")",
        f"for ((i = 0; i < {clients}; i++)); do",
        f"  ( {pelk} exec \"${{hosts[$((i % ${{#hosts[@]}}))]}}\" -- \"sleep 1; echo ok $i\" >out.$i 2>err.$i </dev/null;"
        " echo $? >code.$i ) &",
        "done",
        "echo started >started",
        "wait",
    ]) + "\n")
    script.chmod(0o755)
    return script


def burst(w: World, home: Path, hosts: list[str], clients: int, deadline: float) -> dict:
    pid = w.daemon_pid(home)
    before_rss, before_fds = proc_status_kib(pid, "VmRSS"), open_fds(pid)
    folder = w.dir / f"burst-{len(hosts)}"
    folder.mkdir()
    script = launcher(w, home, hosts, clients, folder)
    sampler = Sampler(pid)
    start = time.monotonic()
    runner = subprocess.Popen([str(script)], env=w.env, start_new_session=True)
    started = None
    while runner.poll() is None and time.monotonic() - start < deadline:
        if started is None and (folder / "started").exists():
            started = time.monotonic() - start
        time.sleep(0.05)
    if runner.poll() is None:
        os.killpg(runner.pid, signal.SIGKILL)  # whatever still runs past the deadline hangs
        runner.wait()
    ended = time.monotonic() - start
    if started is None:
        started = time.monotonic() - start
    outcomes: collections.Counter = collections.Counter()
    for i in range(clients):
        code_file = folder / f"code.{i}"
        code = int(code_file.read_text()) if code_file.exists() else None
        out = (folder / f"out.{i}").read_text(errors="replace") if code is not None else ""
        err = (folder / f"err.{i}").read_text(errors="replace") if code is not None else ""
        outcomes[classify(code, out, err, i)] += 1
    time.sleep(1.0)  # let finished requests and freed memory settle
    sampler.stop()
    alive = pid_alive(pid)
    after_rss = proc_status_kib(pid, "VmRSS") if alive else 0
    after_fds = open_fds(pid) if alive else 0
    check = subprocess.run(w.pelk_argv(home, "exec", hosts[0], "--", "echo healthy"), env=w.env, capture_output=True,
                           text=True, timeout=120)
    status = subprocess.run(w.pelk_argv(home, "--json", "daemon", "status"), env=w.env, capture_output=True,
                            text=True, timeout=60)
    in_flight = None
    if status.returncode == 0:
        in_flight = json.loads(status.stdout).get("requests_in_flight")
    return {
        "clients": clients, "hosts": len(hosts), "outcomes": dict(outcomes), "spawn_s": started,
        "last_answer_s": ended, "rss_mib": (before_rss / 1024, sampler.peak_rss / 1024, after_rss / 1024),
        "fds": (before_fds, sampler.peak_fds, after_fds), "daemon_alive": alive,
        "healthy": check.returncode == 0 and check.stdout == "healthy\n" and in_flight == 0,
    }


def one_host(clients: int, deadline: float) -> dict:
    with World("load-one") as w:
        home = w.pelk_home("one", ["h"])
        w.run(w.pelk_argv(home, "exec", "h", "--", "true"))  # daemon up, host key on record
        return burst(w, home, ["h"], clients, deadline)


def twenty_hosts(clients: int, deadline: float) -> dict:
    with World("load-twenty") as w:
        servers = [w.sshd] + [Sshd(w.dir / f"sshd{i}") for i in range(1, 20)]
        try:
            home = w.dir / "pelk-twenty"
            w.homes.append(home)
            hosts = []
            for i, server in enumerate(servers):
                alias = f"s{i:02d}"
                hosts.append(alias)
                w.run(w.pelk_argv(home, "host", "add", alias, "--host", "127.0.0.1", "--port", str(server.port),
                                  "--user", server.user, "--key", str(server.user_key), "--no-test"))
            w.run(w.pelk_argv(home, "exec", "@all", "--parallel", "20", "--", "true"))
            return burst(w, home, hosts, clients, deadline)
        finally:
            for server in servers[1:]:
                server.stop()


def report(name: str, r: dict) -> None:
    b, p, a = r["rss_mib"]
    fb, fp, fa = r["fds"]
    print(f"## {name}: {r['clients']} clients over {r['hosts']} host(s)")
    for outcome, n in sorted(r["outcomes"].items(), key=lambda kv: -kv[1]):
        print(f"  {outcome}: {n}")
    print(f"  all clients started within {r['spawn_s']:.1f} s; the last one ended after {r['last_answer_s']:.1f} s")
    print(f"  daemon RSS before / peak / after: {b:.1f} / {p:.1f} / {a:.1f} MiB")
    print(f"  daemon open fds before / peak / after: {fb} / {fp} / {fa}")
    print(f"  daemon alive and healthy afterwards: {r['daemon_alive'] and r['healthy']}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--clients", type=int, default=1000)
    parser.add_argument("--scenario", choices=["one", "twenty", "both"], default="both")
    parser.add_argument("--deadline", type=float, default=300.0, help="seconds before a client counts as hung")
    args = parser.parse_args()
    # Each client holds a few descriptors of this process (its pipes).
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, 8 * args.clients + 256)), hard))
    print(f"machine: {machine()}")
    failed = False
    for key, name, run in (("one", "one host", one_host), ("twenty", "20 hosts", twenty_hosts)):
        if args.scenario not in ("both", key):
            continue
        log(f"{name}: {args.clients} clients")
        r = run(args.clients, args.deadline)
        report(name, r)
        bad = {k: n for k, n in r["outcomes"].items() if k != "ok" and not k.startswith("busy")}
        failed = failed or bool(bad) or not r["daemon_alive"] or not r["healthy"]
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
