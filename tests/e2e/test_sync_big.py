"""A 2 GiB file mirrors through `marlith sync` with a small peak RSS. A loopback peer
plays source and destination: it streams a generated body and discards the upload.
Opt-in (it moves 4 GiB through loopback and disk): MARLITH_TEST_BIG_SYNC=1."""
import hashlib
import http.server
import json
import os
import threading
import time

import pytest

from support.nodes import marlith_env, spawn

SIZE = 2 * 1024 ** 3
BLOCK = os.urandom(1024 * 1024)
LIMIT_KIB = 64 * 1024

pytestmark = pytest.mark.skipif(os.environ.get("MARLITH_TEST_BIG_SYNC") != "1",
                                reason="set MARLITH_TEST_BIG_SYNC=1 to mirror a 2 GiB file")


class Peer:
    def __init__(self):
        digest = hashlib.sha256()
        for _ in range(SIZE // len(BLOCK)):
            digest.update(BLOCK)
        self.sha256 = digest.hexdigest()
        self.received = 0
        peer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def send(self, status, body=b"", ctype="application/json"):
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                if self.path == "/sync/cursors":
                    return self.send(200, b"{}")
                if self.path == "/simple/big/":
                    page = {"meta": {"api-version": "1.1"}, "name": "big", "files": [{
                        "filename": "big-1.0.tar.gz", "url": "/files/big-1.0.tar.gz",
                        "hashes": {"sha256": peer.sha256}, "size": SIZE, "upload-time": "2020-01-01T00:00:00Z"}]}
                    return self.send(200, json.dumps(page).encode(), "application/vnd.pypi.simple.v1+json")
                if self.path == "/files/big-1.0.tar.gz":
                    self.send_response(200)
                    self.send_header("Content-Length", str(SIZE))
                    self.end_headers()
                    for _ in range(SIZE // len(BLOCK)):
                        self.wfile.write(BLOCK)
                    return None
                return self.send(404)

            def do_PUT(self):
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                self.send(200)

            def do_POST(self):
                left = int(self.headers["Content-Length"])
                while left:
                    chunk = self.rfile.read(min(left, 1 << 20))
                    if not chunk:
                        break
                    left -= len(chunk)
                    peer.received += len(chunk)
                self.send(200)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def url(self, path=""):
        return f"http://127.0.0.1:{self.httpd.server_address[1]}{path}"


def vm_hwm_kib(pid):
    """The process's resident high-water mark, 0 once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError):
        pass
    return 0


def test_two_gib_file_with_small_peak_rss(marlith_bin, tmp_path):
    peer = Peer()
    env = marlith_env(tmp_path)
    proc = spawn(marlith_bin, "sync", "--from", peer.url(), "--to", peer.url(), "--include-package", "big",
                 "--exclude-newer", "", "--no-progress", "--spool-dir", str(tmp_path), cwd=tmp_path, env=env)
    # The pipe is drained by a thread so a chatty run never blocks. Peak RSS comes from the child's
    # own VmHWM: wait4's ru_maxrss would also count this interpreter's peak, which the child
    # inherits at fork and keeps through exec.
    chunks = []
    reader = threading.Thread(target=lambda: chunks.append(proc.stderr.read()))
    reader.start()
    peak_kib = 0
    while proc.poll() is None:
        peak_kib = max(peak_kib, vm_hwm_kib(proc.pid))
        time.sleep(0.05)
    reader.join()
    err = b"".join(chunks).decode(errors="replace")
    peer.httpd.shutdown()
    assert proc.returncode == 0, err
    assert "1 files" in err, err
    assert peer.received > SIZE
    print(f"peak RSS of sync mirroring 2 GiB: {peak_kib / 1024:.1f} MiB")
    assert 0 < peak_kib < LIMIT_KIB, f"peak RSS {peak_kib} KiB"
    assert all(p.stat().st_size < SIZE for p in tmp_path.rglob("*") if p.is_file())  # the spool is gone
