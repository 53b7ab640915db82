"""Administration API and HTML pages against the real binary: probes, gates,
token minting, sync routes, download statistics, /metrics and the pages in a
headless browser with JavaScript off."""
import base64
import datetime
import hashlib
import io
import json
import os
import pathlib
import shutil
import socket
import subprocess
import zipfile

import pytest

from support.clients import chromium
from support.dists import build_project
from support.nodes import Server
from support.waits import wait_until

UPLOADER = ("up", "up-pass")
ADMIN = ("admin", "admin-pass")
KEY = "signing-key-for-tests"
HOSTILE = ('# Demo\n\n<script>document.title="pwned"</script>\n\n'
           '[click](javascript:alert(1)) [home](https://example.org/)\n\n<img src=x onerror="alert(2)">\n')


def request(server, path, method="GET", user=None, body=None, headers=None):
    """One request through curl: (status, headers by lower-case name, body)."""
    args = ["curl", "-sS", "--max-time", "30", "-D", "-", "-H", "Expect:", "--path-as-is"]
    # curl reads no body after a HEAD: its answer is the header block alone.
    args += ["--head", "-o", "/dev/null"] if method == "HEAD" else ["-X", method, "-o", "-"]
    if user:
        args += ["-u", f"{user[0]}:{user[1]}"]
    for name, value in (headers or {}).items():
        args += ["-H", f"{name}: {value}"]
    if body is not None:
        args += ["--data-binary", "@-"]
    r = subprocess.run(args + [server.url(path)], input=body or b"", capture_output=True, timeout=40)
    assert r.returncode == 0, r.stderr
    head, _, rest = r.stdout.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    found = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        found[name.strip().lower()] = value.strip()
    return status, found, rest


@pytest.fixture(scope="module")
def dists(tmp_path_factory):
    root = tmp_path_factory.mktemp("hostile")
    return build_project(root, "demo-admin", "1.0", requires_python=None, files={"README.md": HOSTILE},
                         project_extra='description = "<b>bold</b> summary"\n'
                                       'readme = {file = "README.md", content-type = "text/markdown"}\n')


@pytest.fixture(scope="module")
def server(marlith_bin, tmp_path_factory):
    root = tmp_path_factory.mktemp("admin-api")
    s = Server(marlith_bin, root, "--uploader-user", UPLOADER[0], "--uploader-pass", UPLOADER[1],
               "--admin-user", ADMIN[0], "--admin-pass", ADMIN[1], "--token-signing-key", KEY,
               "--counters-flush-interval-secs", "1", log_path=root / "serve.log")
    yield s
    s.kill()


def mint(server, user, body=b""):
    return request(server, "/tokens", "POST", user=user, body=body)


def test_probes(server):
    status, headers, body = request(server, "/health")
    assert (status, body) == (200, b'{"status":"ok"}')
    assert headers["content-type"] == "application/json" and headers["cache-control"] == "no-cache"
    status, headers, body = request(server, "/health", "HEAD")
    assert (status, body, headers["content-length"]) == (200, b"", "15")
    assert request(server, "/ready")[::2] == (200, b'{"status":"ready"}')
    status, headers, body = request(server, "/health", "POST", body=b"")
    assert (status, headers.get("allow"), body) == (405, "GET,HEAD", b"")
    assert request(server, "/tokens", "GET")[1].get("allow") == "POST"
    assert request(server, "/sync/cursors", "DELETE")[1].get("allow") == "GET,HEAD,PUT"
    status, _, body = request(server, "/health/")
    assert (status, body) == (404, b"No route found for GET /health/")


@pytest.mark.parametrize("method,path", [
    ("GET", "/sync/cursors"), ("PUT", "/sync/cursors"), ("GET", "/audit"), ("GET", "/audit.json"),
    ("GET", "/sync/local-index/demo"), ("PUT", "/advisories/feed")])
@pytest.mark.parametrize("user,expected", [(None, 401), (UPLOADER, 403)])
def test_admin_gate(server, method, path, user, expected):
    status, headers, body = request(server, path, method, user=user, body=b"{}" if method == "PUT" else None)
    assert (status, body) == (expected, b"Admin credential required")
    assert ("www-authenticate" in {k.lower() for k in headers}) == (expected == 401)


@pytest.mark.parametrize("path", ["/health", "/ready", "/metrics", "/stats/downloads", "/advisories/feed",
                                  "/", "/projects/", "/downloads/"])
def test_open_routes_need_no_credential(server, path):
    assert request(server, path)[0] in (200, 404)


def test_admin_routes_with_admin(server):
    assert request(server, "/sync/cursors", user=ADMIN)[::2] == (200, b"{}")
    doc = b' {"a": {"etag": "x", "config": "c"}, "a": 1}\n'
    assert request(server, "/sync/cursors", "PUT", user=ADMIN, body=doc)[0] == 204
    assert request(server, "/sync/cursors", user=ADMIN)[2] == doc
    for bad in (b"[]", b"null", b"", b"{} x"):
        assert request(server, "/sync/cursors", "PUT", user=ADMIN, body=bad)[::2] == (
            400, b"cursors body must be a JSON object")
    status, headers, body = request(server, "/sync/local-index/Never_Uploaded", user=ADMIN)
    assert (status, body, headers["x-marlith-origin"]) == (200, b'{"files":[]}', "unclaimed")
    assert request(server, "/sync/local-index/..", user=ADMIN)[::2] == (404, b"no such package")
    assert request(server, "/audit.json", user=ADMIN)[2] == (
        b'{"feed_sha256":"","generated_unix":0,"note":"no advisory snapshot loaded yet","rows":[]}')
    assert b"no advisory snapshot loaded yet" in request(server, "/audit/", user=ADMIN)[2]
    assert request(server, "/advisories/feed")[::2] == (404, b"")


def test_advisory_feed_relay(server):
    feed = "/advisories/feed"
    assert request(server, feed, "PUT", user=ADMIN, body=b"PK")[::2] == (
        400, b"not a valid advisory feed: advisory feed is not a zip")
    assert request(server, feed)[::2] == (404, b"")
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("MAL-2024-1.json", json.dumps({
            "id": "MAL-2024-1", "modified": "2024-01-01T00:00:00Z",
            "affected": [{"package": {"ecosystem": "PyPI", "name": "not-hosted-here"}}]}))
    archive = buf.getvalue()
    assert request(server, feed, "PUT", user=ADMIN, body=archive)[::2] == (204, b"")
    tag = '"' + hashlib.sha256(archive).hexdigest() + '"'
    status, headers, body = request(server, feed)
    assert (status, headers["etag"], headers["content-type"], body) == (200, tag, "application/zip", archive)
    status, headers, body = request(server, feed, "HEAD")
    assert (status, headers["etag"], headers["content-length"], body) == (200, tag, str(len(archive)), b"")
    for given, expected in [(tag, 304), ("*", 304), (f'"other", W/{tag}', 304), ('"other"', 200)]:
        status, headers, body = request(server, feed, headers={"If-None-Match": given})
        assert (status, headers["etag"]) == (expected, tag), given
        assert body == (archive if expected == 200 else b"")


@pytest.mark.parametrize("expect", [False, True], ids=["declared", "expect-100-continue"])
def test_advisory_feed_over_the_cap_is_refused_before_its_body(server, expect):
    """A feed declared one byte over 256 MiB is answered 413 at once: its body is
    neither waited for nor asked for (no 100 Continue)."""
    auth = base64.b64encode(f"{ADMIN[0]}:{ADMIN[1]}".encode()).decode()
    head = (f"PUT /advisories/feed HTTP/1.1\r\nHost: index\r\nAuthorization: Basic {auth}\r\n"
            f"Content-Length: {256 * 1024 * 1024 + 1}\r\n" + ("Expect: 100-continue\r\n" if expect else "") + "\r\n")
    answer = b""
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        s.sendall(head.encode() + (b"" if expect else b"PK\x03\x04"))
        while chunk := s.recv(65536):
            answer += chunk
    fields, _, body = answer.partition(b"\r\n\r\n")
    lines = fields.decode("latin-1").lower().split("\r\n")
    assert lines[0] == "http/1.1 413 payload too large", answer[:200]
    assert "connection: close" in lines
    assert body == b"advisory feed exceeds 268435456 bytes"


def test_tokens(server, dists):
    status, _, body = mint(server, None)
    assert status == 200
    answer = json.loads(body)
    assert list(answer) == ["token", "username", "role", "expires_in", "expires_at"]
    assert (answer["role"], answer["expires_in"], answer["username"]) == ("reader", 300, "__token__")
    assert answer["expires_at"].endswith("Z") and "." not in answer["expires_at"]
    assert mint(server, UPLOADER, b'{"role":"admin"}')[::2] == (
        403, b"the supplied credential does not grant admin (cannot mint an admin token)")
    assert mint(server, ADMIN, b'{"role":"Admin"}')[::2] == (400, b"unknown role: Admin")
    assert mint(server, ADMIN, b"\xff")[::2] == (400, b"body must be valid UTF-8")
    assert mint(server, ADMIN, b'{"role":1}')[0] == 400
    assert mint(server, ADMIN, b"{" + b" " * 65535)[0] == 400
    assert mint(server, ADMIN, b" " * 65537)[::2] == (413, b"token request body too large")
    status, _, body = mint(server, UPLOADER, b'{"role":"uploader","expires_in":3600,"repo":"  r\\u0007 "}')
    token = json.loads(body)["token"]
    assert mint(server, ("__token__", token))[::2] == (
        403, b"a token cannot mint tokens; authenticate with a configured credential")
    env = dict(os.environ, PYTHON_KEYRING_BACKEND="keyring.backends.null.Keyring")
    r = subprocess.run(["twine", "upload", "--non-interactive", "--disable-progress-bar", "--repository-url",
                        server.url("/legacy/"), "-u", "__token__", "-p", token, *map(str, dists)],
                       capture_output=True, text=True, env=env, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr


@pytest.mark.parametrize("body", [b'["admin","r","c","u"]', b"[]", b'"admin"', b"7", b"null", b"true"])
def test_a_token_request_is_one_object(server, body):
    # Only an object asks for a role: an array in field order must not mint an admin token.
    status, _, text = mint(server, ADMIN, body)
    assert (status, text.startswith(b"invalid JSON body: invalid type: ")) == (400, True), text
    # Columns count from 1, as a person reads them.
    assert not text.endswith(b" column 0"), text


def test_downloads_are_counted(server, dists):
    wheel = dists[-1].name
    wait_until(lambda: request(server, "/simple/demo-admin/")[0] == 200, "the project view")
    for _ in range(2):
        assert request(server, f"/files/demo-admin/{wheel}")[0] == 200
    today = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
    want = {"days": {today: {"1.0": 2}}, "metric": "downloads", "package": "demo-admin", "total": 2}
    # The node caches statistics for up to 60 s; a flush empties the cache.
    got = wait_until(lambda: (lambda b: b if json.loads(b) == want else None)(
        request(server, "/stats/downloads/Demo_Admin")[2]), "the flushed counts")
    assert got == json.dumps(want, separators=(",", ":")).encode()
    assert request(server, "/stats/Downloads")[::2] == (404, b"")
    metrics = request(server, "/metrics")
    assert metrics[1]["content-type"] == "text/plain; version=0.0.4"
    assert b"\nmarlith_downloads_total 2\n" in metrics[2]


def test_metrics_pass_promtool(server, tmp_path):
    if not shutil.which("promtool"):
        pytest.skip("promtool not installed")
    text = request(server, "/metrics")[2]
    r = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr


def test_pages_in_a_browser(server, dists, tmp_path):
    wait_until(lambda: request(server, "/simple/demo-admin/")[0] == 200, "the project view")
    status, headers, raw = request(server, "/project/demo-admin/")
    assert status == 200 and "script-src" not in headers["content-security-policy"]
    assert headers["content-security-policy"].startswith("default-src 'none'")
    assert b"<script" not in raw and b"javascript:" not in raw and b"onerror" not in raw
    assert b"&lt;b&gt;bold&lt;/b&gt; summary" in raw
    dom = chromium(server, tmp_path, "/project/demo-admin/")
    assert "pwned" not in dom and "demo-admin" in dom and dists[-1].name in dom
    assert 'href="https://example.org/"' in dom
    release = chromium(server, tmp_path, "/project/demo-admin/1.0/")
    assert dists[0].name in release
    assert "demo-admin" in chromium(server, tmp_path, "/projects/?q=DEMO")
    assert "demo-admin" not in chromium(server, tmp_path, "/projects/?q=zzz")
    assert request(server, "/project/nothing-here/")[0] == 404
    assert request(server, "/project/demo-admin/9.9/")[0] == 404
    shot = tmp_path / "project.png"
    chromium(server, tmp_path, "/project/demo-admin/", shot=shot)
    assert shot.stat().st_size > 1000
    out = os.environ.get("MARLITH_SCREENSHOT_DIR")
    if out:
        shutil.copy(shot, pathlib.Path(out) / "project.png")


MISSING_PAGES = [
    ("/project/nothing-here/", "No such project", "no project named nothing-here"),
    ("/project/demo-admin/9.9/", "No such release", "demo-admin has no release 9.9"),
    ("/project/bad%21/", "No such project", "&quot;bad!&quot; is not a valid project name"),
]


@pytest.mark.parametrize("path,heading,words", MISSING_PAGES)
def test_a_missing_project_page_says_so_in_curl(server, dists, path, heading, words):
    wait_until(lambda: request(server, "/simple/demo-admin/")[0] == 200, "the project view")
    r = subprocess.run(["curl", "-sS", "-o", "-", "-w", "\n%{http_code} %{content_type}", server.url(path)],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    body, _, tail = r.stdout.rpartition("\n")
    assert tail == "404 text/html; charset=utf-8"
    assert f"<h1>{heading}</h1>" in body and words in body
    assert '<form action="/projects/" method="get"><input name="q"' in body
    assert "<title>" in body and "<script" not in body


def test_read_gate_with_a_read_pair(marlith_bin, tmp_path):
    reader = ("reader", "read-pass")
    s = Server(marlith_bin, tmp_path, "--uploader-user", UPLOADER[0], "--uploader-pass", UPLOADER[1],
               "--read-user", reader[0], "--read-pass", reader[1], "--token-signing-key", KEY,
               log_path=tmp_path / "serve.log")
    try:
        token = json.loads(mint(s, reader)[2])["token"]
        assert mint(s, None)[::2] == (401, b"the supplied credential does not grant reader (cannot mint a reader token)")
        for path in ["/stats/downloads", "/stats/other", "/stats/downloads/demo", "/advisories/feed", "/",
                     "/projects/", "/project/demo/", "/downloads/"]:
            status, headers, body = request(s, path)
            assert (status, body) == (401, b"Unauthorized"), path
            assert headers.get("www-authenticate") == 'Basic realm="Marlith"'
            for user in (reader, UPLOADER, ("__token__", token)):
                assert request(s, path, user=user)[0] in (200, 404), (path, user)
        assert request(s, "/stats/downloads", user=reader)[2] == b'{"days":{},"metric":"downloads","top":{},"total":0}'
        for path in ["/health", "/ready", "/metrics"]:
            assert request(s, path)[0] == 200
        assert request(s, "/audit.json", user=UPLOADER)[::2] == (
            403, b"This operation is disabled (no admin credential configured)")
    finally:
        s.kill()
