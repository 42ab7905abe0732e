#!/usr/bin/env python3
"""pelk.exe under Wine against the Linux pelk, in the same run against the same sshd: a warm
`exec H -- true` and a 100 MB file copied up and down (`cp --force`, so every run copies).

Wine adds its own cost (process start through the Wine loader and server, its socket and file
layers), so these rows tell a Windows user only roughly what to expect. pelk.exe is
$PELK_WINDOWS_EXE, else build-windows/src/pelk.exe (scripts/test-windows builds it); it runs in a
copy of the cached Wine prefix with one server kept up for the part, as scripts/test-windows-e2e
does."""

import os
import shlex
import shutil
import subprocess
from pathlib import Path

from pelkbench import ROOT, Row, World, hyperfine, main_for, runs

COPY_MB = 100


def deps(function: str) -> str:
    """One answer of scripts/deps/lib.sh."""
    return subprocess.run(["bash", "-c", f"source scripts/deps/lib.sh && {function}"], cwd=ROOT, check=True,
                          capture_output=True, text=True).stdout.strip()


def windows_path(path: Path) -> str:
    # The prefix's Z: drive is this machine's root folder.
    return "Z:" + str(path).replace("/", "\\")


def run() -> list[Row]:
    exe = Path(os.environ.get("PELK_WINDOWS_EXE", ROOT / "build-windows" / "src" / "pelk.exe"))
    if not exe.exists():
        raise RuntimeError(f"no {exe} (scripts/test-windows builds it)")
    with World("wine") as w:
        wine = deps("deps_wine64")
        server = str(Path(wine).parent / "wineserver")
        prefix = w.dir / "prefix"
        subprocess.run(["bash", "-c", "source scripts/deps/lib.sh && deps_wine_prepare"], cwd=ROOT, check=True)
        subprocess.run(["cp", "-a", "--reflink=auto", deps("deps_wine_prefix"), str(prefix)], check=True)
        w.env.update(WINEPREFIX=str(prefix), WINEDEBUG="-all")
        subprocess.run([server, "-p"], env=w.env, check=True)
        # The first program in a prefix starts Wine's own services, which keep its output open
        # until the server ends: a captured first pelk.exe run would never see its pipes close.
        subprocess.run([wine, "winepath.exe", "-w", "/"], env=w.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
        try:
            return measure(w, wine, exe)
        finally:
            win_home = w.dir / "pelk-exe"
            subprocess.run([wine, str(exe), "--home", windows_path(win_home), "daemon", "stop"], env=w.env,
                           capture_output=True, timeout=120)
            subprocess.run([server, "-k"], env=w.env, capture_output=True)
            subprocess.run([server, "-w"], env=w.env, capture_output=True)


def measure(w: World, wine: str, exe: Path) -> list[Row]:
    home = w.pelk_home("linux", ["h1"])
    win_home = w.dir / "pelk-exe"
    win = [wine, str(exe), "--home", windows_path(win_home)]
    w.run(win + ["host", "add", "h1", "--host", "127.0.0.1", "--port", str(w.sshd.port), "--user", w.sshd.user,
                 "--key", windows_path(w.sshd.user_key), "--no-test"])
    # Starts each daemon, records the host key and pools the connection. Under Wine every process
    # keeps its starter's Unix standard error whatever its Windows handles are, so the daemon
    # would hold a captured one open: the starting call's goes to /dev/null.
    w.run(w.pelk_argv(home, "exec", "h1", "--", "true"))
    subprocess.run(win + ["exec", "h1", "--", "true"], env=w.env, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    source = w.dir / "copy.bin"
    with open(source, "wb") as f:
        f.write(os.urandom(COPY_MB * 1000 * 1000))
    remote = w.dir / "remote"
    remote.mkdir()
    down = w.dir / "down"
    down.mkdir()
    t = hyperfine(w, {
        "pelk": w.pelk_cmd(home, "exec", "h1", "--", "true"),
        "pelk-wine": shlex.join(win + ["exec", "h1", "--", "true"]),
    }, runs=runs(20), warmup=2)
    c = hyperfine(w, {
        "up": w.pelk_cmd(home, "cp", "--force", str(source), f"h1:{remote}/linux.bin"),
        "up-wine": shlex.join(win + ["cp", "--force", windows_path(source), f"h1:{remote}/wine.bin"]),
        "down": w.pelk_cmd(home, "cp", "--force", f"h1:{source}", str(down / "linux.bin")),
        "down-wine": shlex.join(win + ["cp", "--force", f"h1:{source}", windows_path(down / "wine.bin")]),
    }, runs=runs(5), warmup=1)
    shutil.rmtree(remote, ignore_errors=True)
    rate = {k: COPY_MB / v for k, v in c.items()}
    return [
        Row("exec `true`, warm daemon, pelk.exe under Wine", t["pelk-wine"] * 1000, "ms", "Linux pelk",
            t["pelk"] * 1000, note="Wine"),
        Row(f"cp {COPY_MB} MB up, pelk.exe under Wine", rate["up-wine"], "MB/s", "Linux pelk", rate["up"],
            note="Wine"),
        Row(f"cp {COPY_MB} MB down, pelk.exe under Wine", rate["down-wine"], "MB/s", "Linux pelk", rate["down"],
            note="Wine"),
    ]


if __name__ == "__main__":
    main_for(run)
