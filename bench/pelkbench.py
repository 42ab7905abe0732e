"""Shared pieces of the comparison benchmarks (bench/compare and its parts).

Each part starts its own throwaway OpenSSH sshd on 127.0.0.1 (a port it holds, fresh host and
user keys), gives pelk a temporary data folder, HOME and XDG_RUNTIME_DIR, and gives ssh and
parallel-ssh a config file that reaches the same server with the same key and a pinned
known_hosts entry, so both sides do the same work against the same server. Nothing here reads
or writes the real user's ~/.ssh or pelk data folder.

hyperfine, parallel-ssh and rsync are Debian packages installed here on first use (never by
scripts/test).
"""

from __future__ import annotations

import json
import os
import pwd
import re
import shlex
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SSHD = "/usr/sbin/sshd"


def log(message: str) -> None:
    print(f"bench: {message}", file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------------
# Tools


def ensure_tools() -> None:
    """Installs hyperfine, parallel-ssh and rsync from Debian when they are missing."""
    wanted = {"hyperfine": "hyperfine", "parallel-ssh": "pssh", "rsync": "rsync", "ssh": "openssh-client",
              "sshd": "openssh-server"}
    missing = sorted({pkg for binary, pkg in wanted.items()
                      if shutil.which(binary) is None and not (binary == "sshd" and Path(SSHD).exists())})
    if not Path("/usr/bin/time").exists():
        missing.append("time")
    if not missing:
        return
    log(f"installing {' '.join(missing)}")
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(sudo + ["apt-get", "update", "-qq"], check=True, env=env)
    subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", "--no-install-recommends"] + missing,
                   check=True, env=env, stdout=subprocess.DEVNULL)


def pelk_binary() -> Path:
    """The pelk executable: $PELK_BIN, else built here with the project's default build type."""
    given = os.environ.get("PELK_BIN")
    if given:
        return Path(given).resolve()
    build = Path(os.environ.get("PELK_BUILD_DIR", ROOT / "build"))
    if not build.is_absolute():
        build = ROOT / build
    subprocess.run([str(ROOT / "scripts" / "setup")], check=True)
    if not (build / "CMakeCache.txt").exists():
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja"], check=True,
                       stdout=subprocess.DEVNULL)
    log(f"building pelk in {build}")
    subprocess.run(["cmake", "--build", str(build), "--target", "pelk"], check=True, stdout=subprocess.DEVNULL)
    binary = build / "src" / "pelk"
    os.environ["PELK_BIN"] = str(binary)  # later parts in this process reuse it
    return binary


def machine() -> str:
    model = "unknown CPU"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    mem_gib = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    return f"{os.cpu_count()} CPUs ({model}), {mem_gib:.0f} GiB RAM, Linux {os.uname().release}"


def tool_versions() -> str:
    def first_line(argv: list[str]) -> str:
        try:
            r = subprocess.run(argv, capture_output=True, text=True, timeout=10)
            return (r.stdout or r.stderr).strip().splitlines()[0]
        except (OSError, IndexError, subprocess.TimeoutExpired):
            return "?"
    return "; ".join([first_line([str(pelk_binary()), "--version"]), first_line(["ssh", "-V"]),
                      "parallel-ssh " + first_line(["parallel-ssh", "--version"]),
                      first_line(["hyperfine", "--version"])])


# ---------------------------------------------------------------------------------------------
# The server


def reserved_port() -> socket.socket:
    """A port of 127.0.0.1 held by a socket bound with address reuse and never listening.

    sshd binds its port with address reuse too, so it can listen there, while the system hands
    the port to nobody else as long as the socket is open: a port picked free and let go could be
    taken by another program before sshd binds it, which would then answer in its place.
    """
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    return s


def keygen(path: Path, comment: str) -> Path:
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", str(path)], check=True)
    return path


def answers_ssh(port: int) -> bool:
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            return s.recv(4) == b"SSH-"
    except OSError:
        return False


class Sshd:
    """A throwaway OpenSSH server on 127.0.0.1 with its own host key and one authorized user key.

    MaxStartups is raised so that 100 simultaneous connects (a fan-out by either tool) are not
    dropped by sshd's default 10:30:100 throttle; both tools see the same setting.
    """

    def __init__(self, folder: Path, extra_config: tuple[str, ...] = ()):
        self.folder = folder
        self.extra_config = list(extra_config)  # sshd_config lines before the fixed ones
        folder.mkdir(parents=True, exist_ok=True)
        self.user = pwd.getpwuid(os.geteuid()).pw_name
        self.host_key = keygen(folder / "host_key", "bench-host")
        self.user_key = keygen(folder / "user_key", "bench-user")
        self.authorized_keys = folder / "authorized_keys"
        shutil.copyfile(str(self.user_key) + ".pub", self.authorized_keys)
        self.authorized_keys.chmod(0o600)
        self.log_path = folder / "sshd.log"
        if os.geteuid() == 0:
            Path("/run/sshd").mkdir(mode=0o755, exist_ok=True)  # privilege separation needs it
        self.proc: subprocess.Popen | None = None
        self.reservation: socket.socket | None = None
        for _ in range(8):
            if self._launch():
                return
        raise RuntimeError(f"sshd did not start: {self.log_path.read_text(errors='replace')}")

    def _launch(self) -> bool:
        if self.reservation is not None:
            self.reservation.close()
        self.reservation = reserved_port()
        self.port = self.reservation.getsockname()[1]
        config = self.folder / "sshd_config"
        config.write_text("\n".join(self.extra_config + [
            f"ListenAddress 127.0.0.1:{self.port}",
            f"HostKey {self.host_key}",
            "PidFile none",
            f"AuthorizedKeysFile {self.authorized_keys}",
            "StrictModes no",
            "UsePAM no",
            "PermitRootLogin yes",
            "PubkeyAuthentication yes",
            "PasswordAuthentication no",
            "KbdInteractiveAuthentication no",
            "X11Forwarding no",
            "PrintMotd no",
            "PrintLastLog no",
            "UseDNS no",
            "LogLevel ERROR",
            "MaxStartups 1000",
            # bash skips ~/.bashrc for exec requests when it is not the first shell level.
            "SetEnv SHLVL=1",
            "Subsystem sftp internal-sftp",
        ]) + "\n")
        logf = open(self.log_path, "ab")
        self.proc = subprocess.Popen([SSHD, "-D", "-e", "-f", str(config)], stdin=subprocess.DEVNULL,
                                     stdout=logf, stderr=logf, start_new_session=True)
        logf.close()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False  # most likely the port was taken meanwhile
            if answers_ssh(self.port):
                return True
            time.sleep(0.01)
        self.stop()
        return False

    def host_public_key(self) -> str:
        return " ".join(Path(str(self.host_key) + ".pub").read_text().split()[:2])

    def stop(self) -> None:
        if self.proc is None or self.proc.poll() is not None:
            return
        # Its session children are in its process group (start_new_session above).
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


# ---------------------------------------------------------------------------------------------
# One benchmark's world: a server, pelk's data folder and an ssh config for the same hosts


class World:
    """A temporary folder holding an sshd, pelk data folders and the ssh side's config.

    Every alias points at the one sshd: pelk pools one connection per alias and ssh connects
    per alias, so N aliases are N connections and N logins for either tool against the same
    server process, and the comparison measures the clients rather than differences between
    servers.
    """

    def __init__(self, name: str):
        self.dir = Path(tempfile.mkdtemp(prefix=f"pelk-bench-{name}-"))
        self.sshd = Sshd(self.dir / "sshd")
        self.pelk = pelk_binary()
        self.home = self.dir / "home"  # HOME for every client: no ~/.ssh of the real user
        (self.home / ".ssh").mkdir(parents=True, mode=0o700)
        self.runtime = self.dir / "xdg"
        self.runtime.mkdir(mode=0o700)
        self.control = self.dir / "cm"  # ControlMaster sockets (short path: sun_path is 108 bytes)
        self.control.mkdir(mode=0o700)
        self.known_hosts = self.dir / "known_hosts"
        self.known_hosts.write_text(f"[127.0.0.1]:{self.sshd.port} {self.sshd.host_public_key()}\n")
        self.ssh_config = self.dir / "ssh_config"
        # Any alias reaches the one server; the host key is checked strictly, as pelk checks it.
        self.ssh_config.write_text("\n".join([
            "Host *",
            "  HostName 127.0.0.1",
            f"  Port {self.sshd.port}",
            f"  User {self.sshd.user}",
            f"  IdentityFile {self.sshd.user_key}",
            "  IdentitiesOnly yes",
            "  IdentityAgent none",
            "  BatchMode yes",
            "  StrictHostKeyChecking yes",
            f"  UserKnownHostsFile {self.known_hosts}",
            "  GlobalKnownHostsFile /dev/null",
            "  UpdateHostKeys no",
            "  LogLevel ERROR",
        ]) + "\n")
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith("PELK_") and k not in ("SSH_AUTH_SOCK", "SSH_AGENT_PID")}
        self.env.update(HOME=str(self.home), XDG_RUNTIME_DIR=str(self.runtime))
        self.homes: list[Path] = []
        self.masters: list[str] = []

    # -- pelk

    def pelk_home(self, name: str, aliases: list[str]) -> Path:
        """A pelk data folder with `aliases` saved; the first connect of each records the host key."""
        home = self.dir / f"pelk-{name}"
        self.homes.append(home)
        for alias in aliases:
            self.run(self.pelk_argv(home, "host", "add", alias, "--host", "127.0.0.1", "--port", str(self.sshd.port),
                                    "--user", self.sshd.user, "--key", str(self.sshd.user_key), "--no-test"))
        return home

    def pelk_argv(self, home: Path, *args: str) -> list[str]:
        return [str(self.pelk), "--home", str(home), *args]

    def pelk_cmd(self, home: Path, *args: str) -> str:
        return shlex.join(self.pelk_argv(home, *args))

    def daemon_pid(self, home: Path) -> int:
        return int((home / "run" / "daemon.pid").read_text().split()[0])

    # -- ssh

    def ssh_argv(self, alias: str, *command: str, control: bool = False) -> list[str]:
        argv = ["ssh", "-F", str(self.ssh_config)]
        if control:
            argv += self.control_options()
        return argv + [alias, *command]

    def control_options(self, flag: str = "-o") -> list[str]:
        return [flag, "ControlMaster=auto", flag, f"ControlPath={self.control}/%n", flag, "ControlPersist=60"]

    def ssh_cmd(self, alias: str, *command: str, control: bool = False) -> str:
        if control and alias not in self.masters:
            self.masters.append(alias)
        return shlex.join(self.ssh_argv(alias, *command, control=control))

    def master_pid(self, alias: str) -> int:
        r = subprocess.run(["ssh", "-F", str(self.ssh_config), "-o", f"ControlPath={self.control}/%n", "-O", "check",
                            alias], env=self.env, capture_output=True, text=True)
        m = re.search(r"pid=(\d+)", r.stderr)
        if not m:
            raise RuntimeError(f"no ControlMaster for {alias}: {r.stderr.strip()}")
        return int(m.group(1))

    # -- running

    def run(self, argv: list[str], **kwargs) -> subprocess.CompletedProcess:
        r = subprocess.run(argv, env=self.env, capture_output=True, text=True, **kwargs)
        if r.returncode != 0:
            raise RuntimeError(f"{shlex.join(argv)} exited {r.returncode}: {r.stderr.strip() or r.stdout.strip()}")
        return r

    def close(self) -> None:
        for alias in self.masters:
            subprocess.run(["ssh", "-F", str(self.ssh_config), "-o", f"ControlPath={self.control}/%n", "-O", "exit",
                            alias], env=self.env, capture_output=True)
        for home in self.homes:
            self._stop_daemon(home)
        self.sshd.stop()
        if os.environ.get("PELK_BENCH_KEEP"):
            log(f"kept {self.dir}")
        else:
            shutil.rmtree(self.dir, ignore_errors=True)

    def _stop_daemon(self, home: Path) -> None:
        try:
            pid = self.daemon_pid(home)
        except (OSError, ValueError, IndexError):
            return
        subprocess.run(self.pelk_argv(home, "daemon", "stop", "--force"), env=self.env, capture_output=True,
                       timeout=30)
        for _ in range(100):
            if not pid_alive(pid):
                return
            time.sleep(0.05)
        try:
            os.kill(pid, signal.SIGKILL)  # the daemon this run started
        except ProcessLookupError:
            pass

    def __enter__(self) -> "World":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def pid_alive(pid: int) -> bool:
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] != "Z"


# ---------------------------------------------------------------------------------------------
# Measuring


def hyperfine(world: World, commands: dict[str, str], runs: int, warmup: int,
              prepare: str | None = None) -> dict[str, float]:
    """Median wall time in seconds of each command (run without a shell, output discarded)."""
    out = world.dir / "hyperfine.json"
    argv = ["hyperfine", "-N", "--style", "basic", "--warmup", str(warmup), "--runs", str(runs),
            "--export-json", str(out)]
    if prepare:
        argv += ["--prepare", prepare]
    for name, cmd in commands.items():
        argv += ["-n", name, cmd]
    subprocess.run(argv, env=world.env, check=True, stdout=sys.stderr)
    results = json.loads(out.read_text())["results"]
    return {r["command"]: r["median"] for r in results}


def peak_rss_kib(world: World, argv: list[str], runs: int = 5) -> float:
    """Median peak resident set (KiB) of `argv` over `runs` runs, from /usr/bin/time -v."""
    peaks = []
    for _ in range(runs):
        r = subprocess.run(["/usr/bin/time", "-v", *argv], env=world.env, capture_output=True, text=True)
        m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr)
        if r.returncode != 0 or not m:
            raise RuntimeError(f"{shlex.join(argv)}: {r.stderr.strip()}")
        peaks.append(int(m.group(1)))
    return statistics.median(peaks)


def proc_status_kib(pid: int, key: str) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise RuntimeError(f"no {key} for pid {pid}")


def pss_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        if line.startswith("Pss:"):
            return int(line.split()[1])
    raise RuntimeError(f"no Pss for pid {pid}")


def established_to(port: int) -> int:
    """Client-side TCP connections to 127.0.0.1:port that are established right now."""
    count = 0
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        remote, state = fields[2], fields[3]
        if state == "01" and remote == f"0100007F:{port:04X}":
            count += 1
    return count


# ---------------------------------------------------------------------------------------------
# Results


@dataclass
class Row:
    """One line of the table: pelk's figure, the baseline's, their ratio and the target."""
    name: str
    pelk: float
    unit: str  # "ms", "MiB", "MB/s"
    baseline_name: str = ""
    baseline: float | None = None
    target: str = ""  # "< 1", "<= 1.5", ...: what pelk / baseline must satisfy
    note: str = ""

    @property
    def ratio(self) -> float | None:
        if self.baseline in (None, 0):
            return None
        return self.pelk / self.baseline

    @property
    def met(self) -> str:
        if not self.target or self.ratio is None:
            return ""
        op, limit = self.target.split()
        ok = {"<": self.ratio < float(limit), "<=": self.ratio <= float(limit),
              ">=": self.ratio >= float(limit)}[op]
        return "yes" if ok else "**no**"


@dataclass
class Report:
    rows: list[Row] = field(default_factory=list)

    def add(self, rows: list[Row]) -> None:
        self.rows.extend(rows)

    def table(self) -> str:
        def num(v: float | None, unit: str) -> str:
            if v is None:
                return ""
            digits = 1 if v >= 10 else 2
            return f"{v:.{digits}f} {unit}"
        lines = ["| benchmark | pelk | baseline | baseline value | pelk / baseline | target | met |",
                 "|---|---:|---|---:|---:|---|---|"]
        for r in self.rows:
            ratio = "" if r.ratio is None else f"{r.ratio:.2f}"
            target = f"ratio {r.target}" if r.target else ""
            name = r.name + (f" ({r.note})" if r.note else "")
            lines.append(f"| {name} | {num(r.pelk, r.unit)} | {r.baseline_name} | {num(r.baseline, r.unit)} | "
                         f"{ratio} | {target} | {r.met} |")
        return "\n".join(lines)

    def save(self, path: Path) -> None:
        path.write_text(json.dumps([r.__dict__ for r in self.rows], indent=1) + "\n")


def runs(n: int) -> int:
    """`n` scaled by $PELK_BENCH_SCALE (0.2 for a quick look), at least 3."""
    return max(3, round(n * float(os.environ.get("PELK_BENCH_SCALE", "1"))))


def main_for(part) -> None:
    """Runs one part on its own and prints its table."""
    ensure_tools()
    report = Report()
    report.add(part())
    print(f"machine: {machine()}")
    print(report.table())
