#!/usr/bin/env python3
"""Copies against scp, sftp and rsync over the same loopback sshd, as ratios within one run.

  big file     one file of $PELK_BENCH_COPY_MIB MiB (default 1024) up and down: pelk cp vs scp,
               sftp (batch put/get) and rsync -a (the destination is removed before every run)
  tree         trees of small files (50 B-16 KiB) uploaded: first copy (destination removed), again
               with nothing changed, again with one file changed; vs rsync -a
  tree-down    the same trees downloaded
  cross        copies again with nothing changed while other copies run between them: the same tree
               down and up in turn, and two trees in turn (each way), vs rsync -a doing the same;
               then the daemon's resident set against its idle size
  within       a fresh tree copied within one host (pelk cp H:SRC H:DST): $PELK_BENCH_WITHIN_FILES
               (default 3000) small files in nested folders, and a few large files; vs the host's own
               `cp -a SRC DST && find DST -type f -exec sha256sum {} +` run over ssh (the destination
               is removed before every run)
  fresh-down   a tree written just before each copy, as a build's output is: $PELK_BENCH_FRESH_FILES
               (default 30000) small files (50 B-16 KiB) in 500 folders of 7 subfolders each, every
               one changed within a second or two of the copy's listing, downloaded into an empty
               folder; vs rsync -a, whose tree is written just before it alike
  sudo         copies with --sudo as a login that is not root (an account $PELK_BENCH_SUDO_USER,
               default "pelkbench", made when missing and given sudo without a password; root only):
               a tree of $PELK_BENCH_SUDO_FILES (default 3000) small files in nested folders up, down
               and within one host (to a name not there yet, and into a folder that stands), into
               and out of folders only root may enter, first (the destination removed), again with
               nothing changed and again with one file changed;
               beside the same copy without --sudo between folders that account owns, and beside
               rsync -a with --rsync-path='sudo rsync' (up and down)
  limits       what the ssh channel itself carries (ssh H 'head -c N /dev/zero' > /dev/null) and
               the one-core cipher limit (`openssl speed -evp chacha20-poly1305`)

$PELK_BENCH_COPY_ROWS picks some of them (e.g. "tree-down", or "tree,tree-down"; default all).
The trees: $PELK_BENCH_TREE_FILES file counts (default "3000,30000") in each of the shapes of
$PELK_BENCH_TREE_SHAPES (default "nested,wide"): "nested" holds about ten files per folder in
folders nested a few levels deep, as trees people have look (30,000 files in about 3,500
folders); "wide" holds the same files in 8 folders of thousands each. Each tree row also gives the
daemon's CPU seconds per 1,000 files of that run (utime + stime of the daemon from /proc, before
and after each pelk run, median over the runs).

The commands take turns (A B A B ...) and each row is the median of its runs, so a load that
comes and goes on a shared machine touches every tool alike.
"""

from __future__ import annotations

import os
import pwd
import random
import re
import shlex
import shutil
import statistics
import subprocess
import time
from pathlib import Path
from typing import Callable

from pelkbench import Row, World, log, main_for, proc_status_kib, runs

MIB = int(os.environ.get("PELK_BENCH_COPY_MIB", "1024"))
TREE_FILES = [int(n) for n in os.environ.get("PELK_BENCH_TREE_FILES", "3000,30000").split(",") if n]
TREE_SHAPES = [n for n in os.environ.get("PELK_BENCH_TREE_SHAPES", "nested,wide").split(",") if n]
ROW_SETS = ("big", "tree", "tree-down", "cross", "within", "fresh-down", "sudo", "limits")
WITHIN_FILES = int(os.environ.get("PELK_BENCH_WITHIN_FILES", "3000"))
SUDO_FILES = int(os.environ.get("PELK_BENCH_SUDO_FILES", "3000"))
FRESH_FILES = int(os.environ.get("PELK_BENCH_FRESH_FILES", "30000"))
# The fresh tree's folders, and the subfolders of each that hold its files.
FRESH_FOLDERS = (500, 7)
SUDO_USER = os.environ.get("PELK_BENCH_SUDO_USER", "pelkbench")
# The large files of the within-host row: how many, and MiB each.
WITHIN_LARGE = (4, 64)
# Files per folder of the nested shape (30,000 files in about 3,500 folders) and its fan-out.
NESTED_PER_FOLDER = 8.6
NESTED_FAN_OUT = 4
WIDE_FOLDERS = 8
CHANNEL_MIB = 1024


def process_cpu_seconds(pid: int) -> float:
    """utime + stime of a process so far, from /proc/PID/stat."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def alternate(world: World, commands: dict[str, tuple[str | Callable[[], None] | None, list[str]]], rounds: int,
              cpu: dict[str, list[float]] | None = None, daemon: Path | None = None) -> dict[str, float]:
    """Median seconds of each command; every round runs each once, in turn, after its preparation
    (a shell command, or a function of this process).

    With `cpu` and `daemon` (a pelk data folder), the CPU seconds the daemon spent during each
    run of the "pelk" command are appended to cpu["pelk"].
    """
    times: dict[str, list[float]] = {name: [] for name in commands}
    for _ in range(rounds):
        for name, (prepare, argv) in commands.items():
            if callable(prepare):
                prepare()
            elif prepare:
                subprocess.run(["sh", "-c", prepare], env=world.env, check=True)
            pid = None
            before = 0.0
            if cpu is not None and daemon is not None and name == "pelk":
                pid = world.daemon_pid(daemon)
                before = process_cpu_seconds(pid)
            start = time.monotonic()
            r = subprocess.run(argv, env=world.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)
            elapsed = time.monotonic() - start
            if r.returncode != 0:
                raise RuntimeError(f"{shlex.join(argv)} exited {r.returncode}: {r.stderr.strip()}")
            times[name].append(elapsed)
            if pid is not None:
                if world.daemon_pid(daemon) != pid:
                    raise RuntimeError("the daemon was restarted during a run")
                cpu.setdefault(name, []).append(process_cpu_seconds(pid) - before)
    for name, values in times.items():
        log(f"{name}: " + " ".join(f"{v:.3f}" for v in values))
    return {name: statistics.median(values) for name, values in times.items()}


def sftp_argv(world: World, batch: Path) -> list[str]:
    return ["sftp", "-q", "-F", str(world.ssh_config), "-b", str(batch), "h1"]


def scp_argv(world: World, *paths: str) -> list[str]:
    return ["scp", "-q", "-F", str(world.ssh_config), *paths]


def rsync_argv(world: World, *paths: str) -> list[str]:
    return ["rsync", "-a", "-e", f"ssh -F {shlex.quote(str(world.ssh_config))}", *paths]


def tree_folders(files: int, shape: str) -> list[Path]:
    """Relative folder paths of a tree shape; its files are dealt to them in turn."""
    if shape == "wide":
        return [Path(f"d{i}") for i in range(WIDE_FOLDERS)]
    if shape != "nested":
        raise SystemExit(f"unknown tree shape: {shape} (known: nested wide)")
    # Folder k > 0 lies in folder (k - 1) // NESTED_FAN_OUT: a few levels deep, like a source tree.
    count = max(1, round(files / NESTED_PER_FOLDER))
    folders = [Path(".")]
    for k in range(1, count):
        folders.append(folders[(k - 1) // NESTED_FAN_OUT] / f"d{k}")
    return folders


def make_tree(root: Path, files: int, shape: str) -> Path:
    """The tree; returns one of its files (the one a "one changed" run changes)."""
    rng = random.Random(17)
    folders = tree_folders(files, shape)
    for folder in folders:
        (root / folder).mkdir(parents=True, exist_ok=True)
    victim = min(files - 1, 7 * len(folders) + 7)
    for i in range(files):
        (root / folders[i % len(folders)] / f"f{i:05d}.txt").write_bytes(rng.randbytes(rng.randint(50, 16384)))
    return root / folders[victim % len(folders)] / f"f{victim:05d}.txt"


def big_file_rows(w: World, home: Path) -> list[Row]:
    src = w.dir / "big"
    with open(src, "wb") as f:
        block = os.urandom(1 << 20)
        for _ in range(MIB):
            f.write(block)
    up = w.dir / "up"
    down = w.dir / "down"
    up.mkdir()
    down.mkdir()
    put = w.dir / "put.batch"
    put.write_text(f"put {src} {up}/sftp\n")
    get = w.dir / "get.batch"
    get.write_text(f"get {src} {down}/sftp\n")

    def clear(folder: Path) -> str:
        return f"rm -f {shlex.quote(str(folder))}/*"

    rounds = runs(5)
    t_up = alternate(w, {
        "pelk": (clear(up), w.pelk_argv(home, "cp", str(src), f"h1:{up}/pelk")),
        "scp": (clear(up), scp_argv(w, str(src), f"h1:{up}/scp")),
        "sftp": (clear(up), sftp_argv(w, put)),
        "rsync": (clear(up), rsync_argv(w, str(src), f"h1:{up}/rsync")),
    }, rounds)
    t_down = alternate(w, {
        "pelk": (clear(down), w.pelk_argv(home, "cp", f"h1:{src}", f"{down}/pelk")),
        "scp": (clear(down), scp_argv(w, f"h1:{src}", f"{down}/scp")),
        "sftp": (clear(down), sftp_argv(w, get)),
        "rsync": (clear(down), rsync_argv(w, f"h1:{src}", f"{down}/rsync")),
    }, rounds)
    src.unlink()
    rows = []
    for way, t in (("upload", t_up), ("download", t_down)):
        for tool in ("scp", "sftp", "rsync"):
            rows.append(Row(f"copy {MIB} MiB {way}", t["pelk"] * 1000, "ms", f"{tool}", t[tool] * 1000,
                            "<= 1" if tool != "rsync" else "",
                            note=f"{MIB / t['pelk']:.0f} vs {MIB / t[tool]:.0f} MiB/s"))
    return rows


def tree_rows(w: World, home: Path, files: int, shape: str, download: bool = False) -> list[Row]:
    # A download reads the tree through the server from the same folder an upload reads locally.
    src = w.dir / "tree"
    victim = make_tree(src, files, shape)
    out_pelk = w.dir / "out-pelk"
    out_rsync = w.dir / "out-rsync"
    if download:
        pelk = w.pelk_argv(home, "cp", f"h1:{src}", f"{out_pelk}/")
        rsync = rsync_argv(w, f"h1:{src}", f"{out_rsync}/")
    else:
        pelk = w.pelk_argv(home, "cp", str(src), f"h1:{out_pelk}/")
        rsync = rsync_argv(w, str(src), f"h1:{out_rsync}/")
    fresh = "rm -rf {0} && mkdir {0}"
    rounds = runs(5)
    cpu_first: dict[str, list[float]] = {}
    cpu_same: dict[str, list[float]] = {}
    cpu_one: dict[str, list[float]] = {}
    t_first = alternate(w, {
        "pelk": (fresh.format(shlex.quote(str(out_pelk))), pelk),
        "rsync": (fresh.format(shlex.quote(str(out_rsync))), rsync),
    }, rounds, cpu_first, home)
    t_same = alternate(w, {"pelk": (None, pelk), "rsync": (None, rsync)}, rounds, cpu_same, home)
    # A new time and one more byte: both tools see a changed file and send it.
    change = f"printf x >> {shlex.quote(str(victim))}"
    t_one = alternate(w, {"pelk": (change, pelk), "rsync": (None, rsync)}, rounds, cpu_one, home)
    for folder in (src, out_pelk, out_rsync):
        shutil.rmtree(folder, ignore_errors=True)
    folders = len(tree_folders(files, shape))
    label = f"{files} files in {folders} {shape} folders {'down' if download else 'up'}"

    def cpu_note(cpu: dict[str, list[float]]) -> str:
        return f"daemon {statistics.median(cpu['pelk']) * 1000 / files:.3f} CPU s per 1,000 files"

    return [
        Row(f"copy {label}, first", t_first["pelk"] * 1000, "ms", "rsync -a", t_first["rsync"] * 1000, "<= 1",
            note=cpu_note(cpu_first)),
        Row(f"copy {label}, nothing changed", t_same["pelk"] * 1000, "ms", "rsync -a", t_same["rsync"] * 1000,
            "<= 0.8", note=cpu_note(cpu_same)),
        Row(f"copy {label}, one changed", t_one["pelk"] * 1000, "ms", "rsync -a", t_one["rsync"] * 1000, "<= 0.8",
            note=cpu_note(cpu_one)),
    ]


def cross_rows(w: World, home: Path, files: int, shape: str) -> list[Row]:
    """Copies again with nothing changed, when other copies ran between them: the digests a copy
    keeps of the files it saw serve the next copy of the same files only if the copies between did
    not push them out."""
    trees = [w.dir / "cross-a", w.dir / "cross-b"]
    for i, tree in enumerate(trees):
        make_tree(tree, files, shape)
    pid = w.daemon_pid(home)
    time.sleep(2.0)
    idle = proc_status_kib(pid, "VmRSS")

    def pelk_down(tree: Path) -> list[str]:
        return w.pelk_argv(home, "cp", f"h1:{tree}", f"{tree}-pelk-down/")

    def pelk_up(tree: Path) -> list[str]:
        return w.pelk_argv(home, "cp", str(tree), f"h1:{tree}-pelk-up/")

    def rsync_down(tree: Path) -> list[str]:
        return rsync_argv(w, f"h1:{tree}", f"{tree}-rsync-down/")

    def rsync_up(tree: Path) -> list[str]:
        return rsync_argv(w, str(tree), f"h1:{tree}-rsync-up/")

    for tree in trees:
        for suffix in ("pelk-down", "pelk-up", "rsync-down", "rsync-up"):
            (w.dir / f"{tree.name}-{suffix}").mkdir()
        for argv in (pelk_down(tree), pelk_up(tree), rsync_down(tree), rsync_up(tree)):
            w.run(argv)
    a, b = trees
    rounds = runs(5)

    # Each set first runs one round that is not counted: the setup above copied both trees both
    # ways, more files than the daemon's memo keeps, and what a row measures is its own pattern of
    # copies in turn, not what the setup pushed out.
    def in_turn(commands: dict[str, tuple[str | None, list[str]]]) -> dict[str, float]:
        alternate(w, commands, 1)
        return alternate(w, commands, rounds)

    # Each dict runs in turn: the row's copy, then the copies between it and its next run.
    ways = in_turn({"pelk down": (None, pelk_down(a)), "pelk up": (None, pelk_up(a)),
                    "rsync down": (None, rsync_down(a)), "rsync up": (None, rsync_up(a))})
    down_two = in_turn({"pelk a": (None, pelk_down(a)), "pelk b": (None, pelk_down(b)),
                        "rsync a": (None, rsync_down(a)), "rsync b": (None, rsync_down(b))})
    up_two = in_turn({"pelk a": (None, pelk_up(a)), "pelk b": (None, pelk_up(b)),
                      "rsync a": (None, rsync_up(a)), "rsync b": (None, rsync_up(b))})
    time.sleep(2.0)
    after = proc_status_kib(pid, "VmRSS")
    for tree in trees:
        shutil.rmtree(tree, ignore_errors=True)
        for suffix in ("pelk-down", "pelk-up", "rsync-down", "rsync-up"):
            shutil.rmtree(w.dir / f"{tree.name}-{suffix}", ignore_errors=True)
    label = f"{files} files in {len(tree_folders(files, shape))} {shape} folders, nothing changed"
    return [
        Row(f"copy {label}, down, uploads between", ways["pelk down"] * 1000, "ms", "rsync -a",
            ways["rsync down"] * 1000, "<= 0.8"),
        Row(f"copy {label}, up, downloads between", ways["pelk up"] * 1000, "ms", "rsync -a",
            ways["rsync up"] * 1000, "<= 0.8"),
        Row(f"copy {label}, down, a second tree between", down_two["pelk a"] * 1000, "ms", "rsync -a",
            down_two["rsync a"] * 1000, "<= 0.8"),
        Row(f"copy {label}, up, a second tree between", up_two["pelk a"] * 1000, "ms", "rsync -a",
            up_two["rsync a"] * 1000, "<= 0.8"),
        Row("daemon RSS after those copies", after / 1024, "MiB",
            note=f"{(after - idle) / 1024:.1f} MiB above idle ({idle / 1024:.1f} MiB); target: within 24"),
    ]


def within_host_rows(w: World, home: Path) -> list[Row]:
    """A fresh tree copied within one host against what the host does on its own: one cp -a, then a
    digest of every file, over ssh to the same server in the same run."""
    src = w.dir / "within-src"
    out_pelk = w.dir / "within-pelk"
    out_cp = w.dir / "within-cp"

    def large(root: Path) -> None:
        count, mib = WITHIN_LARGE
        (root / "big").mkdir(parents=True)
        block = os.urandom(1 << 20)
        for i in range(count):
            with open(root / "big" / f"part{i}.bin", "wb") as f:
                for _ in range(mib):
                    f.write(block)

    shapes = [(f"{WITHIN_FILES} small files in {len(tree_folders(WITHIN_FILES, 'nested'))} nested folders",
               lambda root: make_tree(root, WITHIN_FILES, "nested")),
              (f"{WITHIN_LARGE[0]} files of {WITHIN_LARGE[1]} MiB", large)]
    rows = []
    for label, make in shapes:
        make(src)
        pelk = w.pelk_argv(home, "cp", f"h1:{src}", f"h1:{out_pelk}")
        host = w.ssh_argv("h1", f"cp -a {shlex.quote(str(src))} {shlex.quote(str(out_cp))} && "
                                f"find {shlex.quote(str(out_cp))} -type f -exec sha256sum {{}} +")
        t = alternate(w, {
            "pelk": (f"rm -rf {shlex.quote(str(out_pelk))}", pelk),
            "cp": (f"rm -rf {shlex.quote(str(out_cp))}", host),
        }, runs(5))
        for folder in (src, out_pelk, out_cp):
            shutil.rmtree(folder, ignore_errors=True)
        rows.append(Row(f"copy within one host, a fresh tree of {label}", t["pelk"] * 1000, "ms",
                        "ssh: cp -a && sha256sum of each", t["cp"] * 1000, "<= 2"))
    return rows


def make_fresh_tree(root: Path, files: int) -> None:
    """A build's output: files dealt in turn to the subfolders of FRESH_FOLDERS, each written now
    (over the file of the last build, as a build writes its output again)."""
    rng = random.Random(23)
    top, below = FRESH_FOLDERS
    folders = [root / f"d{i}" / f"s{j}" for i in range(top) for j in range(below)]
    for folder in folders:
        folder.mkdir(parents=True, exist_ok=True)
    for i in range(files):
        (folders[i % len(folders)] / f"f{i:05d}.o").write_bytes(rng.randbytes(rng.randint(50, 16384)))


def fresh_tree_rows(w: World, home: Path) -> list[Row]:
    """A tree downloaded right after it was written: each tool's run has its tree written anew
    just before it, into an empty destination, so every file changed within the second or two
    before the copy lists it. What the runs before left unsynced (rsync's tree, the removed
    destination) is synced before the tree is written: pelk syncs the file system its tree lands
    in, and would otherwise also pay for the disk writes of the run before it."""
    src = w.dir / "fresh-src"
    outs = {"pelk": w.dir / "fresh-pelk", "rsync": w.dir / "fresh-rsync"}

    def written_just_before(out: Path) -> Callable[[], None]:
        def prepare() -> None:
            shutil.rmtree(out, ignore_errors=True)
            out.mkdir()
            os.sync()
            make_fresh_tree(src, FRESH_FILES)
        return prepare

    t = alternate(w, {
        "pelk": (written_just_before(outs["pelk"]), w.pelk_argv(home, "cp", f"h1:{src}", f"{outs['pelk']}/")),
        "rsync": (written_just_before(outs["rsync"]), rsync_argv(w, f"h1:{src}", f"{outs['rsync']}/")),
    }, runs(5))
    for folder in (src, *outs.values()):
        shutil.rmtree(folder, ignore_errors=True)
    top, below = FRESH_FOLDERS
    return [Row(f"copy a tree written just before the copy, {FRESH_FILES} files in {top} folders of {below} "
                "subfolders, down into an empty folder", t["pelk"] * 1000, "ms", "rsync -a", t["rsync"] * 1000,
                "<= 1")]


def sudo_account() -> bool:
    """The account of the sudo rows, made when missing, with sudo for anything without a password."""
    if os.geteuid() != 0:
        log("sudo rows skipped: making their account needs root")
        return False
    try:
        pwd.getpwnam(SUDO_USER)
    except KeyError:
        subprocess.run(["useradd", "-m", "-s", "/bin/sh", SUDO_USER], check=True)
        # No password, yet not locked: sshd refuses a locked account even a key login.
        subprocess.run(["usermod", "-p", "*", SUDO_USER], check=True)
    grant = Path(f"/etc/sudoers.d/pelk-bench-{SUDO_USER}")
    text = f"{SUDO_USER} ALL=(ALL:ALL) NOPASSWD: ALL\nDefaults:{SUDO_USER} lecture=never\n"
    if not grant.exists() or grant.read_text() != text:
        temp = grant.with_name(grant.name + ".tmp")
        temp.write_text(text)
        temp.chmod(0o440)
        temp.rename(grant)
    return True


def sudo_rows(w: World) -> list[Row]:
    """--sudo copies as a login that is not root, into and out of folders only root may enter,
    against the same copies without --sudo between folders the login owns, and rsync through sudo."""
    if not sudo_account():
        return []
    account = pwd.getpwnam(SUDO_USER)
    # The account reaches the server with the same key: it reads the key list and passes through
    # the bench's folder (without listing it); what lies below stays root's unless given to it.
    for folder in (w.dir, w.sshd.folder):
        folder.chmod(0o711)
    w.sshd.authorized_keys.chmod(0o644)
    text = w.ssh_config.read_text()
    if "Host u1" not in text:
        w.ssh_config.write_text(f"Host u1\n  User {SUDO_USER}\n" + text)
    home = w.pelk_home("sudo", [])
    w.run(w.pelk_argv(home, "host", "add", "u1", "--host", "127.0.0.1", "--port", str(w.sshd.port), "--user",
                      SUDO_USER, "--key", str(w.sshd.user_key), "--no-test"))
    w.run(w.pelk_argv(home, "exec", "u1", "--", "true"))

    root_only = w.dir / "sudo-root"      # 0700, root's
    owned = w.dir / "sudo-owned"         # the account's
    for folder in (root_only, owned):
        folder.mkdir()
    root_only.chmod(0o700)
    owned.chmod(0o755)
    os.chown(owned, account.pw_uid, account.pw_gid)
    shape = "nested"
    src_here = w.dir / "sudo-src"
    victim = make_tree(src_here, SUDO_FILES, shape)
    for remote in (root_only / "tree", owned / "tree"):
        subprocess.run(["cp", "-a", str(src_here), str(remote)], check=True)
    subprocess.run(["chown", "-R", f"{account.pw_uid}:{account.pw_gid}", str(owned / "tree")], check=True)
    victims = [victim] + [base / "tree" / victim.relative_to(src_here) for base in (root_only, owned)]
    rounds = runs(5)
    label = f"{SUDO_FILES} files in {len(tree_folders(SUDO_FILES, shape))} {shape} folders"
    rows: list[Row] = []

    def q(path: Path) -> str:
        return shlex.quote(str(path))

    def rsync_sudo(*paths: str) -> list[str]:
        return rsync_argv(w, "--rsync-path=sudo rsync", *paths)

    def measured(way: str, runs_of: dict[str, tuple[str | None, list[str]]], fresh: dict[str, str],
                 changed: str | None) -> None:
        """Rows of one way: first (the destinations of `fresh` removed first), nothing changed and,
        when `changed` names the file to touch, one changed."""
        first = alternate(w, {name: (fresh[name], argv) for name, (_, argv) in runs_of.items()}, rounds)
        same = alternate(w, {name: (None, argv) for name, (_, argv) in runs_of.items()}, rounds)
        sets = [("first", first), ("nothing changed", same)]
        if changed:
            one = alternate(w, {name: (changed if name == "pelk --sudo" else None, argv)
                                for name, (_, argv) in runs_of.items()}, rounds)
            sets.append(("one changed", one))
        for what, t in sets:
            rows.append(Row(f"copy {label} {way} with --sudo, {what}", t["pelk --sudo"] * 1000, "ms",
                            "pelk without --sudo", t["pelk"] * 1000, "<= 3"))
            if "rsync" in t:
                rows.append(Row(f"copy {label} {way} with --sudo, {what}", t["pelk --sudo"] * 1000, "ms",
                                "rsync -a, sudo rsync", t["rsync"] * 1000))

    # A new time and one more byte in every copy's source: each of them sends that file again.
    touch_all = " && ".join(f"printf x >> {q(v)}" for v in victims)
    up = {"pelk --sudo": (None, w.pelk_argv(home, "cp", "--sudo", str(src_here), f"u1:{root_only}/up/")),
          "pelk": (None, w.pelk_argv(home, "cp", str(src_here), f"u1:{owned}/up/")),
          "rsync": (None, rsync_sudo(f"{src_here}/", f"u1:{root_only}/rsync-up/"))}
    measured("up", up, {"pelk --sudo": f"rm -rf {q(root_only / 'up')} && mkdir {q(root_only / 'up')}",
                        "pelk": f"rm -rf {q(owned / 'up')} && mkdir {q(owned / 'up')} && "
                                f"chown {account.pw_uid} {q(owned / 'up')}",
                        "rsync": f"rm -rf {q(root_only / 'rsync-up')}"}, touch_all)
    down_here = w.dir / "sudo-down"
    down = {"pelk --sudo": (None, w.pelk_argv(home, "cp", "--sudo", f"u1:{root_only}/tree", f"{down_here}/sudo/")),
            "pelk": (None, w.pelk_argv(home, "cp", f"u1:{owned}/tree", f"{down_here}/plain/")),
            "rsync": (None, rsync_sudo(f"u1:{root_only}/tree/", f"{down_here}/rsync/"))}
    measured("down", down, {name: f"rm -rf {q(down_here / sub)} && mkdir -p {q(down_here / sub)}"
                            for name, sub in (("pelk --sudo", "sudo"), ("pelk", "plain"), ("rsync", "rsync"))},
             touch_all)
    within = {"pelk --sudo": (None, w.pelk_argv(home, "cp", "--sudo", f"u1:{root_only}/tree", f"u1:{root_only}/within")),
              "pelk": (None, w.pelk_argv(home, "cp", f"u1:{owned}/tree", f"u1:{owned}/within"))}
    measured("within one host", within, {"pelk --sudo": f"rm -rf {q(root_only / 'within')}",
                                         "pelk": f"rm -rf {q(owned / 'within')}"}, touch_all)
    # The same tree into a folder that stands: the copy's target below it is new the first time.
    into = {"pelk --sudo": (None, w.pelk_argv(home, "cp", "--sudo", f"u1:{root_only}/tree", f"u1:{root_only}/into/")),
            "pelk": (None, w.pelk_argv(home, "cp", f"u1:{owned}/tree", f"u1:{owned}/into/"))}
    measured("within one host into a folder that stands", into,
             {"pelk --sudo": f"rm -rf {q(root_only / 'into')} && mkdir {q(root_only / 'into')}",
              "pelk": f"rm -rf {q(owned / 'into')} && mkdir {q(owned / 'into')} && "
                      f"chown {account.pw_uid} {q(owned / 'into')}"}, touch_all)
    for folder in (src_here, root_only, owned, down_here):
        shutil.rmtree(folder, ignore_errors=True)
    return rows


def limit_rows(w: World) -> list[Row]:
    command = f"head -c {CHANNEL_MIB}M /dev/zero"
    t = alternate(w, {"ssh": (None, w.ssh_argv("h1", command))}, runs(3))
    channel = CHANNEL_MIB / t["ssh"]
    cipher = None
    r = subprocess.run(["openssl", "speed", "-evp", "chacha20-poly1305", "-seconds", "2", "-bytes", "16384"],
                       capture_output=True, text=True)
    m = re.search(r"^ChaCha20-Poly1305\s+([\d.]+)k", r.stdout, re.MULTILINE | re.IGNORECASE)
    if m:
        cipher = float(m.group(1)) * 1000 / 2**20
    rows = [Row("ssh channel rate (ssh, one stream)", channel, "MiB/s")]
    if cipher is not None:
        rows.append(Row("cipher one-core limit (openssl chacha20-poly1305, 16 KiB)", cipher, "MiB/s"))
    return rows


def run() -> list[Row]:
    with World("copy") as w:
        home = w.pelk_home("copy", ["h1"])
        w.run(w.pelk_argv(home, "exec", "h1", "--", "true"))
        wanted = os.environ.get("PELK_BENCH_COPY_ROWS", ",".join(ROW_SETS)).split(",")
        unknown = [name for name in wanted if name not in ROW_SETS]
        if unknown:
            raise SystemExit(f"unknown PELK_BENCH_COPY_ROWS entry: {' '.join(unknown)} (known: {' '.join(ROW_SETS)})")
        rows: list[Row] = []
        if "big" in wanted:
            rows += big_file_rows(w, home)
        for files in TREE_FILES:
            for shape in TREE_SHAPES:
                if "tree" in wanted:
                    rows += tree_rows(w, home, files, shape)
                if "tree-down" in wanted:
                    rows += tree_rows(w, home, files, shape, download=True)
        if "cross" in wanted:
            rows += cross_rows(w, home, max(TREE_FILES), TREE_SHAPES[0])
        if "within" in wanted:
            rows += within_host_rows(w, home)
        if "fresh-down" in wanted:
            rows += fresh_tree_rows(w, home)
        if "sudo" in wanted:
            rows += sudo_rows(w)
        if "limits" in wanted:
            rows += limit_rows(w)
        return rows


if __name__ == "__main__":
    main_for(run)
