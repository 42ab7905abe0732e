# A small update channel for tests: serves the files of one folder on 127.0.0.1 with byte ranges,
# logs each request as "PATH RANGE" to requests.log, and obeys rules.json in that folder:
#   {"status": {"/path": 500}}            answer that status with an empty body
#   {"truncate": {"/path": [bytes, times]}}  promise the whole range, send `bytes`, then drop the
#                                            connection, for the first `times` requests of the path
#   {"status_after": {"/path": [n, status]}}  answer that status once the path was asked n times
#   {"redirect": {"/path": "location"}}     answer 302 to that location
#   {"hold": {"/path": bytes}}              promise the whole range, send `bytes`, then send nothing
#                                           more until the client goes away (a download that hangs)
#   {"silent": {"/path": true}}             read the request, then answer nothing until the client goes
#                                           away (a server that never sends a head)
#   {"encoding": {"/path": "gzip"}}         add that Content-Encoding to the answer
import http.server
import json
import os
import sys
import threading
import time

ROOT = sys.argv[1]
lock = threading.Lock()
truncated = {}
asked = {}


def rules():
    try:
        with open(os.path.join(ROOT, "rules.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def wait_for_the_client(self):
        # Blocks until the client closes its end (a killed client does).
        try:
            while self.rfile.read(1):
                pass
        except OSError:
            pass
        self.close_connection = True

    def do_GET(self):
        path = self.path.split("?")[0]
        rng = self.headers.get("Range", "-")
        with lock:
            with open(os.path.join(ROOT, "requests.log"), "a") as log:
                log.write(f"{path} {rng}\n")
        r = rules()
        with lock:
            asked[path] = asked.get(path, 0) + 1
            count = asked[path]
        if r.get("silent", {}).get(path):
            self.wait_for_the_client()
            return
        location = r.get("redirect", {}).get(path)
        if location:
            self.send_response(302)
            self.send_header("Location", location)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        status = r.get("status", {}).get(path)
        after = r.get("status_after", {}).get(path)
        if after and count > after[0]:
            status = after[1]
        if status:
            self.send_response(status)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        full = os.path.join(ROOT, path.lstrip("/"))
        if not os.path.isfile(full):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        # Only the asked range is read: the served files are whole programs, asked for in many
        # small blocks.
        size = os.path.getsize(full)
        first, last, code = 0, size - 1, 200
        if rng.startswith("bytes="):
            a, b = rng[6:].split("-")
            first, last, code = int(a), min(int(b), size - 1), 206
        length = max(0, last + 1 - first)
        self.send_response(code)
        if code == 206:
            self.send_header("Content-Range", f"bytes {first}-{last}/{size}")
        self.send_header("Content-Length", str(length))
        self.send_header("Accept-Ranges", "bytes")
        encoding = r.get("encoding", {}).get(path)
        if encoding:
            self.send_header("Content-Encoding", encoding)
        self.end_headers()
        hold = r.get("hold", {}).get(path)
        if hold is not None:
            with open(full, "rb") as f:
                f.seek(first)
                self.wfile.write(f.read(min(length, hold)))
            self.wfile.flush()
            self.wait_for_the_client()
            return
        cut = r.get("truncate", {}).get(path)
        if cut and length > cut[0]:
            with lock:
                n = truncated.get(path, 0)
                truncated[path] = n + 1
            if n < cut[1]:
                length = cut[0]
                self.close_connection = True
        with open(full, "rb") as f:
            f.seek(first)
            while length > 0:
                chunk = f.read(min(length, 1 << 20))
                if not chunk:
                    break
                self.wfile.write(chunk)
                length -= len(chunk)
        self.wfile.flush()


def leave_with_the_test(parent):
    # A test that crashed never stops this server: go once the test process is gone.
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


threading.Thread(target=leave_with_the_test, args=(os.getppid(),), daemon=True).start()
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
