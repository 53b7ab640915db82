"""Load on the real server, loopback only: 64 uploaders and 256 readers for
MARLITH_LOAD_SECS seconds (default 12 here; the full run is 60), against one node,
then against three nodes sharing one directory. Every acknowledged upload must be
there afterwards, no answer may be a 500, and the server's memory stays bounded."""
import base64
import hashlib
import http.client
import json
import os
import random
import threading
import time
import zipfile

import pytest

from support.dists import wheel_bytes
from support.held import rss_kib
from support.nodes import Server

UPLOADER = ("up", "up-pass")
ADMIN = ("admin", "admin-pass")
UPLOADERS = 64
READERS = 256
SECONDS = float(os.environ.get("MARLITH_LOAD_SECS", "12"))
JSON = "application/vnd.pypi.simple.v1+json"
# Named overload answers (upload budget, storage busy) are fine under load; a 500 is not.
ALLOWED_5XX = {503}


def wheel(project, version):
    filler = "#" * random.randrange(1, 4096) + "\n"
    return wheel_bytes(project, version, generator="load", filler=filler, compression=zipfile.ZIP_STORED)


def upload_body(project, version):
    filename, data = wheel(project, version)
    boundary = "loadboundary" + hashlib.sha256(data).hexdigest()[:16]
    parts = [f'--{boundary}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'.encode()
             for k, v in [(":action", "file_upload"), ("name", project), ("version", version),
                          ("filetype", "bdist_wheel"), ("sha256_digest", hashlib.sha256(data).hexdigest())]]
    parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="content"; filename="{filename}"\r\n\r\n'
                 .encode() + data + b"\r\n")
    parts.append(f"--{boundary}--\r\n".encode())
    token = base64.b64encode(f"{UPLOADER[0]}:{UPLOADER[1]}".encode()).decode()
    headers = {"Content-Type": f"multipart/form-data; boundary={boundary}", "Authorization": f"Basic {token}"}
    return filename, hashlib.sha256(data).hexdigest(), b"".join(parts), headers


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.statuses = {}
        self.bad = []
        self.acked = []  # (project, filename, sha256)
        self.errors = []

    def count(self, status, what):
        with self.lock:
            self.statuses[status] = self.statuses.get(status, 0) + 1
            if status >= 500 and status not in ALLOWED_5XX or status in (400, 401, 403):
                self.bad.append((status, what))


def uploader(ports, index, stop, tally):
    port = ports[index % len(ports)]
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    n = 0
    while not stop.is_set():
        project = f"load-{index % 16}"
        version = f"{index}.{n}"
        filename, sha, body, headers = upload_body(project, version)
        try:
            conn.request("POST", "/legacy/", body=body, headers=headers)
            r = conn.getresponse()
            text = r.read()
            tally.count(r.status, f"upload {filename}: {text[:100]!r}")
            if r.status == 200:
                with tally.lock:
                    tally.acked.append((project, filename, sha))
        except (OSError, http.client.HTTPException) as e:
            with tally.lock:
                tally.errors.append(f"upload {filename}: {e!r}")
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        n += 1
    conn.close()


def reader(ports, index, stop, tally, seeded):
    port = ports[index % len(ports)]
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    rng = random.Random(index)
    while not stop.is_set():
        project, filename, _ = rng.choice(seeded)
        path, accept = rng.choice([("/simple/", "text/html"), ("/simple/", JSON), (f"/simple/{project}/", JSON),
                                   (f"/simple/{project}/", "text/html"), (f"/files/{project}/{filename}", None)])
        try:
            conn.request("GET", path, headers={"Accept": accept} if accept else {})
            r = conn.getresponse()
            r.read()
            tally.count(r.status, f"GET {path}")
        except (OSError, http.client.HTTPException) as e:
            with tally.lock:
                tally.errors.append(f"GET {path}: {e!r}")
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    conn.close()


def listed(port, project):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("GET", f"/simple/{project}/", headers={"Accept": JSON})
        r = conn.getresponse()
        body = r.read()
        return {f["filename"]: f["hashes"]["sha256"] for f in json.loads(body)["files"]} if r.status == 200 else {}
    finally:
        conn.close()


def run_load(nodes):
    ports = [n.port for n in nodes]
    tally = Tally()
    seeded = []
    for i in range(4):
        filename, sha, body, headers = upload_body(f"load-seed-{i}", "1.0")
        conn = http.client.HTTPConnection("127.0.0.1", ports[0], timeout=60)
        conn.request("POST", "/legacy/", body=body, headers=headers)
        assert conn.getresponse().status == 200
        conn.close()
        seeded.append((f"load-seed-{i}", filename, sha))
    stop = threading.Event()
    threads = [threading.Thread(target=uploader, args=(ports, i, stop, tally)) for i in range(UPLOADERS)]
    threads += [threading.Thread(target=reader, args=(ports, i, stop, tally, seeded)) for i in range(READERS)]
    baseline = {n.port: rss_kib(n.pid) for n in nodes}
    peak = dict(baseline)
    for t in threads:
        t.start()
    started = time.monotonic()
    while time.monotonic() - started < SECONDS:
        time.sleep(0.25)
        for n in nodes:
            peak[n.port] = max(peak[n.port], rss_kib(n.pid))
    stop.set()
    for t in threads:
        t.join(timeout=120)
    elapsed = time.monotonic() - started
    # Every acknowledged upload is listed (on every node) with its digest and downloads.
    missing = []
    deadline = time.monotonic() + 60
    by_project = {}
    for project, filename, sha in tally.acked:
        by_project.setdefault(project, {})[filename] = sha
    for node in nodes:
        for project, files in by_project.items():
            while True:
                have = listed(node.port, project)
                gone = {f for f, sha in files.items() if have.get(f) != sha}
                if not gone or time.monotonic() > deadline:
                    break
                time.sleep(0.5)
            missing += [(node.port, project, f) for f in sorted(gone)]
    for project, filename, sha in random.Random(0).sample(tally.acked, min(50, len(tally.acked))):
        conn = http.client.HTTPConnection("127.0.0.1", ports[0], timeout=60)
        conn.request("GET", f"/files/{project}/{filename}")
        r = conn.getresponse()
        body = r.read()
        conn.close()
        if r.status != 200 or hashlib.sha256(body).hexdigest() != sha:
            missing.append(("download", project, filename, r.status))
    reads = sum(v for k, v in tally.statuses.items()) - len(tally.acked)
    print(f"\nload on {len(nodes)} node(s), {elapsed:.0f} s: {len(tally.acked)} uploads acknowledged, "
          f"{reads} other answers, statuses {dict(sorted(tally.statuses.items()))}, transport errors "
          f"{len(tally.errors)}, RSS KiB baseline {baseline} peak {peak}")
    assert not missing, missing[:10]
    assert not tally.bad, tally.bad[:10]
    assert not tally.errors, tally.errors[:10]
    assert tally.acked, "no upload was acknowledged"
    for port in ports:
        assert peak[port] < 1024 * 1024, f"RSS {peak[port]} KiB"
    return tally


ARGS = ["--uploader-user", UPLOADER[0], "--uploader-pass", UPLOADER[1], "--admin-user", ADMIN[0],
        "--admin-pass", ADMIN[1], "--worker-interval-secs", "1"]


def test_load_one_node(marlith_bin, tmp_path):
    node = Server(marlith_bin, tmp_path, *ARGS, log_path=tmp_path / "serve.log")
    try:
        run_load([node])
        assert node.proc.poll() is None
    finally:
        node.kill()


def test_load_three_nodes_one_directory(marlith_bin, tmp_path):
    data = tmp_path / "shared"
    nodes = [Server(marlith_bin, tmp_path / f"n{i}" if (tmp_path / f"n{i}").mkdir() or True else None, *ARGS,
                    "--lease-ttl-secs", "5", data=data, log_path=tmp_path / f"serve-{i}.log") for i in range(3)]
    try:
        run_load(nodes)
        assert all(n.proc.poll() is None for n in nodes)
    finally:
        for n in nodes:
            n.kill()
