"""`marlith sync --source-kind pypicloud`: a loopback server speaking the pypicloud package
API (Basic auth, ETag/304/404, files behind a redirect) migrated into a real marlith."""
import base64
import hashlib
import http.server
import json
import subprocess
import threading
import urllib.parse

import pytest

from support.clients import ADMIN, project_files
from support.dists import build_project
from support.nodes import Server, marlith_env
from support.waits import wait_for
from test_sync import sync

USER = ("mig", "mig-secret")
T1 = 1609459200  # 2021-01-01T00:00:00Z
T2 = 1640995200  # 2022-01-01T00:00:00Z


class Pypicloud:
    """/repo/api/package/ lists projects, /repo/api/package/<p>/ its records,
    /repo/api/package/<p>/<file> redirects to /blobs/<file>."""

    def __init__(self, files_by_project, extra_names):
        self.files = files_by_project  # project -> [(path, last_modified, list digest?)]
        self.names = list(files_by_project) + extra_names
        self.requests = []
        self.times = {}
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def send(self, status, body=b"", headers=()):
                self.send_response(status)
                for k, v in headers:
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                path = urllib.parse.unquote(self.path)
                fake.requests.append((path, self.headers.get("If-None-Match"), self.headers.get("Authorization")))
                if path.startswith("/blobs/"):
                    name = path[len("/blobs/"):]
                    for dists in fake.files.values():
                        for d, _, _ in dists:
                            if d.name == name:
                                return self.send(200, d.read_bytes())
                    return self.send(404)
                token = base64.b64encode(f"{USER[0]}:{USER[1]}".encode()).decode()
                if self.headers.get("Authorization") != f"Basic {token}":
                    return self.send(401, b"login required", [("WWW-Authenticate", 'Basic realm="pypi"')])
                parts = path.split("/")  # ['', 'repo', 'api', 'package', p, f?]
                if path == "/repo/api/package/":
                    return self.send(200, json.dumps({"packages": fake.names}).encode())
                if len(parts) == 6 and parts[5] == "" and parts[4] in fake.files:
                    body = json.dumps({"packages": fake.records(parts[4])}).encode()
                    tag = '"' + hashlib.sha256(body).hexdigest()[:16] + '"'
                    if self.headers.get("If-None-Match") == tag:
                        return self.send(304)
                    return self.send(200, body, [("ETag", tag), ("Content-Type", "application/json")])
                if len(parts) == 6 and parts[5]:
                    return self.send(302, b"", [("Location", f"/blobs/{parts[5]}")])
                return self.send(404, b"no such package")

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def records(self, project):
        out = []
        for d, when, with_digest in self.files[project]:
            meta = {"uploader": "alice"}
            if with_digest:
                meta["hash_sha256"] = hashlib.sha256(d.read_bytes()).hexdigest()
            out.append({"name": project.replace("-", "_").upper(), "filename": d.name,
                        "last_modified": self.times.get(d.name, when), "metadata": meta})
        return out

    def url(self, path):
        return f"http://127.0.0.1:{self.httpd.server_address[1]}{path}"

    def close(self):
        self.httpd.shutdown()


@pytest.fixture(scope="module")
def migration(marlith_bin, tmp_path_factory):
    root = tmp_path_factory.mktemp("pypicloud")
    (root / "b").mkdir()
    dists = build_project(root, "priv-tool", "1.0")
    # The sdist's digest is listed, the wheel's is not (it is downloaded unverified).
    fake = Pypicloud({"priv-tool": [(d, T1, d.name.endswith(".tar.gz")) for d in dists]}, ["public-thing", "bad name"])
    b = Server(marlith_bin, root / "b", "--admin-user", ADMIN[0], "--admin-pass", ADMIN[1],
               "--worker-interval-secs", "1", log_path=root / "b.log")
    yield fake, b, dists, root
    b.kill()
    fake.close()


def args(fake, b, *extra):
    return ["--source-kind", "pypicloud", "--as-private", "--from", fake.url("/repo/"), "--to", b.url(""),
            "--admin-user", ADMIN[0], "--admin-pass", ADMIN[1], "--source-user", USER[0], "--source-pass", USER[1],
            "--allow-insecure-source", "--private-pattern", "priv-*", "--no-progress", *extra]


def test_migration_then_rerun_then_repair(marlith_bin, migration):
    fake, b, dists, root = migration
    first = sync(marlith_bin, root, *args(fake, b))
    assert first.returncode == 0, first.stderr
    assert "pypicloud private patterns expanded" in first.stderr
    assert "invalid project name" in first.stderr  # "bad name"
    assert "2 files" in first.stderr
    assert wait_for(lambda: len((project_files(b, "priv-tool") or {}).get("files", [])) == 2, 5)
    on_b = {f["filename"]: f for f in project_files(b, "priv-tool")["files"]}
    assert set(on_b) == {d.name for d in dists}
    for d in dists:
        assert on_b[d.name]["hashes"]["sha256"] == hashlib.sha256(d.read_bytes()).hexdigest()
        assert on_b[d.name]["upload-time"].startswith("2021-01-01T00:00:00")
    assert project_files(b, "public-thing") is None
    # Every API and file request carried the credential (the redirect stays on the source origin).
    assert all(auth for path, _, auth in fake.requests if path.startswith("/repo/"))
    assert any(path.startswith("/blobs/") for path, _, _ in fake.requests)

    fake.requests.clear()
    again = sync(marlith_bin, root, *args(fake, b))
    assert again.returncode == 0, again.stderr
    assert "upstream unchanged since last sync (304)" in again.stderr
    assert "0 files" in again.stderr
    assert any(tag for path, tag, _ in fake.requests if path == "/repo/api/package/priv-tool/")

    # The source now dates the files a year later; repair, dry run first.
    for d in dists:
        fake.times[d.name] = T2
    dry = sync(marlith_bin, root, *args(fake, b, "--repair-upload-times", "--dry-run"))
    assert dry.returncode == 0, dry.stderr
    lines = sorted(l for l in dry.stdout.splitlines() if l.startswith("[dry-run] would repair upload time "))
    assert lines == sorted(f"[dry-run] would repair upload time priv-tool/{d.name} -> 2022-01-01T00:00:00Z"
                           for d in dists)
    assert all(f["upload-time"].startswith("2021") for f in project_files(b, "priv-tool")["files"])
    with open("/dev/full", "w") as full:
        lost = subprocess.run([marlith_bin, "sync", *args(fake, b, "--repair-upload-times", "--dry-run")], cwd=root,
                              env=marlith_env(root), stdout=full, stderr=subprocess.PIPE, text=True, timeout=120)
    assert lost.returncode == 1, lost.stderr
    assert "writing the dry-run report to standard output failed" in lost.stderr, lost.stderr

    fixed = sync(marlith_bin, root, *args(fake, b, "--repair-upload-times"))
    assert fixed.returncode == 0, fixed.stderr
    assert fixed.stderr.count("repaired upload date") == 2
    assert wait_for(lambda: all(f["upload-time"].startswith("2022-01-01T00:00:00")
                                for f in project_files(b, "priv-tool")["files"]), 5)
    settled = sync(marlith_bin, root, *args(fake, b, "--repair-upload-times"))
    assert settled.returncode == 0, settled.stderr
    assert settled.stderr.count("upload date already matches") == 2


def test_wrong_source_credential_ends_the_run(marlith_bin, migration):
    fake, b, _, root = migration
    r = sync(marlith_bin, root, *[a if a != USER[1] else "nope" for a in args(fake, b)])
    assert r.returncode == 1
    assert "Error: pypicloud project discovery [401 Unauthorized]: login required" in r.stderr
    assert "sync done" not in r.stderr


def test_patterns_matching_nothing(marlith_bin, migration):
    fake, b, _, root = migration
    r = sync(marlith_bin, root, *[a if a != "priv-*" else "zzz-*" for a in args(fake, b)])
    assert r.returncode == 1
    assert "Error: private patterns matched no projects on the pypicloud source" in r.stderr
