"""The advisory feed, malware gate and quarantine of the real binary: a loopback OSV
source (ETag/304, Range) serving a generated export, the 403 bodies, mirror pages,
the probe, restarts and start-up refusals, and two nodes sharing one data directory."""
import hashlib
import http.server
import json
import os
import socketserver
import subprocess
import threading

import pytest

from support.dists import export_zip, wheel_bytes
from support.nodes import Server, marlith_env
from support.waits import wait_for

ADMIN = ["--admin-user", "admin", "--admin-pass", "s3cret-admin"]


def advisory(adv_id, name, ecosystem="PyPI", versions=None, ranges=None, modified="2024-01-01T00:00:00Z", **extra):
    affected = {"package": {"ecosystem": ecosystem, "name": name}}
    if versions is not None:
        affected["versions"] = versions
    if ranges is not None:
        affected["ranges"] = ranges
    return dict({"id": adv_id, "modified": modified, "summary": f"{adv_id} summary", "affected": [affected]}, **extra)


SNAPSHOT = [
    advisory("MAL-2024-1", "Evil_Pkg", versions=["1.0"]),
    advisory("PYSEC-2024-9", "vuln-pkg", versions=["1.0"]),                      # no malware id
    advisory("MAL-2024-2", "withdrawn-pkg", versions=["1.0"], withdrawn="2024-01-02T00:00:00Z"),
    advisory("MAL-2024-3", "npm-pkg", ecosystem="npm", versions=["1.0"]),
    advisory("MAL-2024-4", "private-pkg", versions=["1.0"]),                    # private origin: still served
]
LATE = advisory("MAL-2024-7", "late-pkg", versions=["1.0"], modified="2024-03-01T00:00:00Z")


class FeedSource:
    """A loopback OSV source: /PyPI/all.zip, /PyPI/modified_id.csv, /PyPI/{id}.json."""

    def __init__(self, archive, changes, documents):
        self.archive, self.changes, self.documents = archive, changes, documents
        self.requests = []
        source = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_GET(self):
                source.requests.append((self.path, dict(self.headers)))
                if self.path == "/PyPI/all.zip":
                    body = source.archive
                    etag = '"%s"' % hashlib.sha256(body).hexdigest()[:16]
                    if self.headers.get("If-None-Match") == etag:
                        self.send_response(304)
                        self.end_headers()
                        return
                    self.send_response(200)
                    self.send_header("ETag", etag)
                elif self.path == "/PyPI/modified_id.csv":
                    body = source.changes.encode()
                    rng = self.headers.get("Range", "")
                    if rng.startswith("bytes=0-"):
                        end = int(rng[len("bytes=0-"):])
                        part = body[:end + 1]
                        self.send_response(206)
                        self.send_header("Content-Range", f"bytes 0-{len(part) - 1}/{len(body)}")
                        body = part
                    else:
                        self.send_response(200)
                elif self.path.startswith("/PyPI/") and self.path[len("/PyPI/"):-5] in source.documents:
                    body = json.dumps(source.documents[self.path[len("/PyPI/"):-5]]).encode()
                    self.send_response(200)
                else:
                    body = b"not found"
                    self.send_response(404)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/PyPI/all.zip"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def seed_file(data, project, filename, origin):
    dist, version = filename.split("-")[:2]
    content = wheel_bytes(dist.replace("_", "-"), version)[1]
    d = data / "packages" / project
    d.mkdir(parents=True, exist_ok=True)
    (d / filename).write_bytes(content)
    (d / (filename + ".meta.json")).write_text(
        '{"sha256":"%s","size":%d,"version":"%s","upload-time":"2024-01-02T03:04:05.250000Z",'
        '"upload-epoch-ms":1704164645250,"yanked":false,"origin":"%s"}'
        % (hashlib.sha256(content).hexdigest(), len(content), version, origin))
    (d / ".origin").write_text('{"origin":"%s","nonce":"%s"}' % (origin, os.urandom(16).hex()))
    dirty = data / "_dirty"
    dirty.mkdir(exist_ok=True)
    (dirty / f"{project}!{os.urandom(8).hex()}.commit").write_text("")


def seed(data):
    seed_file(data, "evil-pkg", "evil_pkg-1.0-py3-none-any.whl", "mirror")
    seed_file(data, "evil-pkg", "evil_pkg-1.1-py3-none-any.whl", "mirror")
    for project in ("vuln-pkg", "withdrawn-pkg", "npm-pkg", "late-pkg"):
        seed_file(data, project, f"{project.replace('-', '_')}-1.0-py3-none-any.whl", "mirror")
    seed_file(data, "private-pkg", "private_pkg-1.0-py3-none-any.whl", "private")
    seed_file(data, "plain-pkg", "plain_pkg-1.0-py3-none-any.whl", "private")


def get(url, method="GET", user=None, body=None):
    cmd = ["curl", "-sS", "-X", method, "-o", "-", "-w", "\n%{http_code}"]
    if method == "HEAD":
        cmd = ["curl", "-sS", "-I", "-o", "/dev/null", "-w", "\n%{http_code}"]
    if user:
        cmd += ["-u", f"{user[0]}:{user[1]}"]
    if body is not None:
        cmd += ["--data-binary", body]
    r = subprocess.run(cmd + [url], capture_output=True, timeout=20)
    assert r.returncode == 0, r.stderr
    text, _, code = r.stdout.decode(errors="replace").rpartition("\n")
    return int(code), text


def file_url(s, project, filename):
    return s.url(f"/files/{project}/{filename}")


@pytest.fixture
def source():
    late_line = "2024-03-01T00:00:00Z,MAL-2024-7\n"
    changes = late_line + "2024-02-15T00:00:00Z,MAL-2024-404\n" + "2024-01-01T00:00:00Z,MAL-2024-1\n"
    src = FeedSource(export_zip(SNAPSHOT), changes, {"MAL-2024-7": LATE})
    yield src
    src.close()


MALWARE_BODY = ('{"advisories":["MAL-2024-1"],"error":"blocked by malware advisory","package":"evil-pkg",'
                '"version":"1.0"}')


def test_feed_gate_pages_probe_and_restart(marlith_bin, tmp_path, source):
    data = tmp_path / "data"
    seed(data)
    args = ["--advisory-feed", source.url, "--malware-block", "true", "--malware-probe-secs", "1",
            "--worker-interval-secs", "1"]
    s = Server(marlith_bin, tmp_path, *args, data=data, log_path=tmp_path / "serve.log")
    try:
        assert (data / "_advisories" / "osv-pypi.zip").read_bytes() == source.archive
        evil = file_url(s, "evil-pkg", "evil_pkg-1.0-py3-none-any.whl")
        assert get(evil) == (403, MALWARE_BODY)
        assert get(evil, "HEAD")[0] == 403
        for project, name in [("evil-pkg", "evil_pkg-1.1"), ("vuln-pkg", "vuln_pkg-1.0"),
                              ("withdrawn-pkg", "withdrawn_pkg-1.0"), ("npm-pkg", "npm_pkg-1.0"),
                              ("private-pkg", "private_pkg-1.0"), ("plain-pkg", "plain_pkg-1.0")]:
            assert get(file_url(s, project, name + "-py3-none-any.whl"))[0] == 200, name
        # The mirror page leaves the blocked file out once the worker rebuilt it.
        assert wait_for(lambda: "evil_pkg-1.1" in get(s.url("/simple/evil-pkg/"))[1])
        page = get(s.url("/simple/evil-pkg/"))[1]
        assert "evil_pkg-1.0-py3" not in page
        # The fixed version, non-malware, withdrawn and other-ecosystem advisories, a private
        # and an unrelated project all install; the blocked version is not offered.
        target = tmp_path / "target"
        r = subprocess.run(["/usr/bin/python3", "-m", "pip", "install", "--no-cache-dir", "--disable-pip-version-check",
                            "--no-deps", "--index-url", s.url("/simple/"), "--target", str(target), "evil-pkg",
                            "vuln-pkg", "withdrawn-pkg", "npm-pkg", "private-pkg", "plain-pkg"],
                           capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, r.stdout + r.stderr
        assert (target / "evil_pkg" / "__init__.py").read_text() == "VERSION = '1.1'\n"
        r = subprocess.run(["/usr/bin/python3", "-m", "pip", "download", "--no-cache-dir", "--disable-pip-version-check",
                            "--no-deps", "--index-url", s.url("/simple/"), "-d", str(tmp_path / "dl"), "evil-pkg==1.0"],
                           capture_output=True, text=True, timeout=120)
        assert r.returncode != 0
        # Only in the change list: the probe blocks it within a few runs; the 404 of a
        # listed advisory does not hold the others back.
        late = file_url(s, "late-pkg", "late_pkg-1.0-py3-none-any.whl")
        assert wait_for(lambda: get(late)[0] == 403), s.log()
        ranges = [h.get("Range") for p, h in source.requests if p == "/PyPI/modified_id.csv"]
        assert ranges and ranges[0] == "bytes=0-4095"
    finally:
        s.kill()

    # The source is down: the stored copy serves.
    source.close()
    s = Server(marlith_bin, tmp_path, *args, data=data, log_path=tmp_path / "serve2.log")
    try:
        assert get(file_url(s, "evil-pkg", "evil_pkg-1.0-py3-none-any.whl")) == (403, MALWARE_BODY)
        assert "source unreachable at startup; trying stored snapshot" in s.log()
    finally:
        s.kill()


def test_local_path_feed(marlith_bin, tmp_path):
    data = tmp_path / "data"
    seed(data)
    feed = tmp_path / "all.zip"
    feed.write_bytes(export_zip(SNAPSHOT))
    s = Server(marlith_bin, tmp_path, "--advisory-feed", str(feed), data=data)
    try:
        assert get(file_url(s, "evil-pkg", "evil_pkg-1.0-py3-none-any.whl")) == (403, MALWARE_BODY)
        assert (data / "_advisories" / "osv-pypi.zip").read_bytes() == feed.read_bytes()
    finally:
        s.kill()


def test_explicit_feed_without_any_snapshot_refuses_to_start(marlith_bin, tmp_path):
    env = marlith_env(tmp_path)
    r = subprocess.run([marlith_bin, "serve", "--data-dir", str(tmp_path / "data"), "--bind-addr", "127.0.0.1:0",
                        "--advisory-feed", str(tmp_path / "missing.zip")],
                       capture_output=True, text=True, timeout=60, env=env, cwd=tmp_path)
    assert r.returncode != 0
    assert ("advisory feed is configured but no snapshot could be obtained: the source was unreachable and no "
            "stored _advisories/ snapshot exists.") in r.stderr


def test_disabled_feed_still_enforces_quarantine(marlith_bin, tmp_path):
    data = tmp_path / "data"
    seed(data)
    (data / "_advisories").mkdir(parents=True, exist_ok=True)
    (data / "_advisories" / "quarantined.json").write_text('{"quarantined":["plain-pkg"],"marlith-epoch":4}')
    feed = tmp_path / "all.zip"
    feed.write_bytes(export_zip(SNAPSHOT))
    (data / "_advisories" / "osv-pypi.zip").write_bytes(feed.read_bytes())
    s = Server(marlith_bin, tmp_path, "--advisory-feed", "", data=data)
    try:
        # No malware blocking, even with a stored snapshot naming the file.
        assert get(file_url(s, "evil-pkg", "evil_pkg-1.0-py3-none-any.whl"))[0] == 200
        # A private project is served even while quarantined; a mirror one is not.
        assert get(file_url(s, "plain-pkg", "plain_pkg-1.0-py3-none-any.whl"))[0] == 200
    finally:
        s.kill()
    # A quarantine as an admin leaves it: the project's status and the shared set. The set
    # alone would not last: a restarted node takes its lease back at once, and its audit
    # derives the set from the stored statuses.
    (data / "packages" / "vuln-pkg" / ".project-status.json").write_text(
        '{"status":"quarantined","reason":"test","marlith-origin":"mirror"}')
    (data / "_advisories" / "quarantined.json").write_text('{"quarantined":["vuln-pkg"],"marlith-epoch":5}')
    s = Server(marlith_bin, tmp_path, "--advisory-feed", "", data=data)
    try:
        assert get(file_url(s, "vuln-pkg", "vuln_pkg-1.0-py3-none-any.whl")) == (
            403, '{"error":"project quarantined upstream","package":"vuln-pkg"}')
    finally:
        s.kill()


def test_two_nodes_share_the_quarantined_set(marlith_bin, tmp_path):
    data = tmp_path / "data"
    seed_file(data, "demo", "demo-1.0-py3-none-any.whl", "mirror")
    args = [*ADMIN, "--advisory-feed", "", "--quarantine-poll-secs", "1", "--worker-interval-secs", "1"]
    a = Server(marlith_bin, tmp_path, *args, data=data, log_path=tmp_path / "a.log")
    b = Server(marlith_bin, tmp_path, *args, data=data, log_path=tmp_path / "b.log")
    admin = ("admin", "s3cret-admin")
    stored = data / "_advisories" / "quarantined.json"
    try:
        demo_a = file_url(a, "demo", "demo-1.0-py3-none-any.whl")
        demo_b = file_url(b, "demo", "demo-1.0-py3-none-any.whl")
        assert get(demo_a)[0] == 200 and get(demo_b)[0] == 200
        frozen = (403, '{"error":"project quarantined upstream","package":"demo"}')
        epochs = []
        for epoch, status in [(1, "quarantined"), (2, "active"), (3, "quarantined")]:
            assert get(a.url("/project/demo/status"), "POST", user=admin, body=json.dumps({"status": status}))[0] == 200
            want = frozen if status == "quarantined" else None
            assert stored.read_text() == ('{"quarantined":["demo"],"marlith-epoch":%d}' % epoch if want
                                          else '{"quarantined":[],"marlith-epoch":%d}' % epoch)
            epochs.append(epoch)
            if want:
                assert get(demo_a) == want
                assert wait_for(lambda: get(demo_b) == want), b.log()
            else:
                assert get(demo_a)[0] == 200
                assert wait_for(lambda: get(demo_b)[0] == 200), b.log()
        assert epochs == [1, 2, 3]
        assert get(a.url("/project/demo/status"), "DELETE", user=admin)[0] == 200
        assert get(demo_a)[0] == 200
        assert wait_for(lambda: get(demo_b)[0] == 200)
    finally:
        a.kill()
        b.kill()


def test_snapshot_relayed_to_a_node_without_a_feed_loads_at_once(marlith_bin, tmp_path):
    """`--advisory-feed ""` is how a destination that cannot reach a feed starts; the
    snapshot `sync` relays to it arms the gate and feeds the audit without a restart."""
    data = tmp_path / "data"
    seed(data)
    admin = ("admin", "s3cret-admin")
    s = Server(marlith_bin, tmp_path, *ADMIN, "--advisory-feed", "", "--worker-interval-secs", "1",
               "--reconcile-interval-secs", "1", data=data, log_path=tmp_path / "serve.log")
    try:
        evil = file_url(s, "evil-pkg", "evil_pkg-1.0-py3-none-any.whl")
        assert get(evil)[0] == 200
        assert json.loads(get(s.url("/audit.json"), user=admin)[1])["rows"] == []
        feed = tmp_path / "relayed.zip"
        feed.write_bytes(export_zip(SNAPSHOT))
        assert get(s.url("/advisories/feed"), "PUT", user=admin, body=f"@{feed}")[0] == 204
        assert wait_for(lambda: get(evil) == (403, MALWARE_BODY)), s.log()
        assert get(file_url(s, "evil-pkg", "evil_pkg-1.1-py3-none-any.whl"))[0] == 200
        # The mirror page drops the blocked file and the next audit reports it.
        assert wait_for(lambda: "evil_pkg-1.0-py3" not in get(s.url("/simple/evil-pkg/"))[1]), s.log()

        def reported():
            rows = json.loads(get(s.url("/audit.json"), user=admin)[1])["rows"]
            return any(r.get("package") == "evil-pkg" and r.get("blocked") for r in rows)
        assert wait_for(reported), s.log()
    finally:
        s.kill()


def test_a_restart_without_a_feed_says_what_the_gate_does(marlith_bin, tmp_path):
    """A snapshot relayed before a restart is left unused by `--advisory-feed ""` alone:
    start-up warns. With `--malware-block true` as well, one command line serves an
    offline node from its first start: with nothing stored it starts on the embedded
    floor, a relayed snapshot arms it, and every later start loads the stored one."""
    env = marlith_env(tmp_path)
    bare = tmp_path / "bare"
    seed(bare)
    admin = ("admin", "s3cret-admin")
    offline = [*ADMIN, "--advisory-feed", "", "--malware-block", "true"]
    evil = "evil_pkg-1.0-py3-none-any.whl"
    s = Server(marlith_bin, tmp_path, *offline, data=bare, log_path=tmp_path / "offline0.log")
    try:
        assert "malware blocking armed from the embedded floor snapshot" in s.log(), s.log()
        assert get(file_url(s, "evil-pkg", evil))[0] == 200
        feed = tmp_path / "relayed0.zip"
        feed.write_bytes(export_zip(SNAPSHOT))
        assert get(s.url("/advisories/feed"), "PUT", user=admin, body=f"@{feed}")[0] == 204
        assert wait_for(lambda: get(file_url(s, "evil-pkg", evil)) == (403, MALWARE_BODY)), s.log()
    finally:
        s.kill()
    s = Server(marlith_bin, tmp_path, *offline, data=bare, log_path=tmp_path / "offline1.log")
    try:
        assert get(file_url(s, "evil-pkg", evil)) == (403, MALWARE_BODY)
        assert 'source="stored _advisories/ snapshot"' in s.log(), s.log()
    finally:
        s.kill()

    data = tmp_path / "data"
    seed(data)
    admin = ("admin", "s3cret-admin")
    evil_name = "evil_pkg-1.0-py3-none-any.whl"
    s = Server(marlith_bin, tmp_path, *ADMIN, "--advisory-feed", "", data=data, log_path=tmp_path / "first.log")
    try:
        feed = tmp_path / "relayed.zip"
        feed.write_bytes(export_zip(SNAPSHOT))
        assert get(s.url("/advisories/feed"), "PUT", user=admin, body=f"@{feed}")[0] == 204
        assert wait_for(lambda: get(file_url(s, "evil-pkg", evil_name))[0] == 403), s.log()
    finally:
        s.kill()
    unused = "a stored _advisories/ snapshot is left unused"
    assert unused not in (tmp_path / "first.log").read_text()
    cases = [([], 200, unused), (["--malware-block", "true"], 403, 'source="stored _advisories/ snapshot"')]
    for extra, status, line in cases:
        log = tmp_path / f"restart{len(extra)}.log"
        s = Server(marlith_bin, tmp_path, *ADMIN, "--advisory-feed", "", *extra, data=data, log_path=log)
        try:
            assert get(file_url(s, "evil-pkg", evil_name))[0] == status
            assert line in s.log(), s.log()
        finally:
            s.kill()
    r = subprocess.run([marlith_bin, "serve", "--help"], capture_output=True, text=True, timeout=60, env=env)
    assert 'With `--advisory-feed ""` the default is off' in " ".join(r.stdout.split()), r.stdout
