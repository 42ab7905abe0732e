#!/usr/bin/env python3
"""An SFTP server for tests that goes silent on cue.

Usage: sftp_stall_proxy.py SFTP_SERVER RULE_FILE

It runs the real SFTP_SERVER behind it and relays every packet both ways. RULE_FILE, read once when
the session starts, holds "TYPE COUNT MARKER": at the COUNT-th packet of type TYPE (decimal, as the
client sends it: 1 INIT, 3 OPEN, 5 READ, 6 WRITE, 12 READDIR, 17 STAT, ...) the proxy stops relaying
in both directions (that packet and everything after it never reach the server, and nothing of the
server's reaches the client), creates MARKER, and then only reads what the client sends until the
channel closes. The session that reads a rule removes its file, so the rule holds for one session;
without a rule file everything is relayed.
"""
import os
import sys
import threading


def read_rule(path):
    try:
        with open(path) as f:
            # "TYPE COUNT PATH": the path may hold blanks.
            text = f.read().rstrip("\n").split(" ", 2)
        os.unlink(path)
    except FileNotFoundError:
        return None
    if len(text) != 3:
        return None
    return int(text[0]), int(text[1]), text[2]


def main():
    server, rule_file = sys.argv[1], sys.argv[2]
    rule = read_rule(rule_file)
    to_server_r, to_server_w = os.pipe()
    from_server_r, from_server_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.dup2(to_server_r, 0)
        os.dup2(from_server_w, 1)
        for fd in (to_server_r, to_server_w, from_server_r, from_server_w):
            os.close(fd)
        os.execv(server, [server])
    os.close(to_server_r)
    os.close(from_server_w)
    silent = threading.Event()

    def relay_replies():
        while True:
            data = os.read(from_server_r, 65536)
            if not data:
                break
            if silent.is_set():
                continue
            view = memoryview(data)
            while view:
                view = view[os.write(1, view):]

    replies = threading.Thread(target=relay_replies, daemon=True)
    replies.start()

    buffered = b""
    seen = {}
    while True:
        data = os.read(0, 65536)
        if not data:
            break
        if silent.is_set():
            continue
        buffered += data
        while len(buffered) >= 5:
            length = int.from_bytes(buffered[:4], "big")
            if len(buffered) < 4 + length:
                break
            packet, buffered = buffered[: 4 + length], buffered[4 + length :]
            kind = packet[4]
            seen[kind] = seen.get(kind, 0) + 1
            if rule and kind == rule[0] and seen[kind] == rule[1]:
                silent.set()
                with open(rule[2], "w") as f:
                    f.write("silent\n")
                break
            view = memoryview(packet)
            while view:
                view = view[os.write(to_server_w, view):]
        if silent.is_set():
            buffered = b""
    os.close(to_server_w)
    os.waitpid(pid, 0)


if __name__ == "__main__":
    main()
