"""The administrative publishing routes of the real binary with curl: yank, un-yank,
upload-time repair, project status and deletion, checked against the stored files."""
import hashlib
import json
import os
import subprocess

import pytest

from support.nodes import Server

ADMIN = ["--admin-user", "admin", "--admin-pass", "s3cret-admin", "--uploader-user", "up", "--uploader-pass", "up-pass"]
PKG = "demo-pkg"
FILE = "demo_pkg-1.0-py3-none-any.whl"
CONTENT = b"not really a wheel, but bytes all the same\n"
SHA = hashlib.sha256(CONTENT).hexdigest()


def sidecar(yanked="false", tail=""):
    # The stored form is compact JSON with a fixed member order; the unit tests pin the
    # encoder to this same layout.
    return ('{"sha256":"%s","size":%d,"version":"1.0","upload-time":"2024-01-02T03:04:05.250000Z",'
            '"upload-epoch-ms":1704164645250,"yanked":%s,"origin":"private"%s}' % (SHA, len(CONTENT), yanked, tail))


@pytest.fixture
def admin_server(marlith_bin, tmp_path):
    s = Server(marlith_bin, tmp_path, *ADMIN)
    pkg_dir = s.data / "packages" / PKG
    pkg_dir.mkdir(parents=True, exist_ok=True)
    (pkg_dir / FILE).write_bytes(CONTENT)
    (pkg_dir / (FILE + ".meta.json")).write_text(sidecar())
    (pkg_dir / (FILE + ".metadata")).write_text("Metadata-Version: 2.1\nName: demo-pkg\nVersion: 1.0\n")
    (pkg_dir / ".origin").write_text('{"origin":"private","nonce":"%s"}' % os.urandom(16).hex())
    yield s
    s.kill()


def curl(url, method, *args, user=("admin", "s3cret-admin"), body=None):
    cmd = ["curl", "-sS", "-X", method, "-o", "-", "-w", "\n%{http_code}"]
    if user:
        cmd += ["-u", f"{user[0]}:{user[1]}"]
    if body is not None:
        cmd += ["--data-binary", body, "-H", "Content-Type: text/plain"]
    r = subprocess.run(cmd + list(args) + [url], capture_output=True, timeout=20)
    assert r.returncode == 0, r.stderr
    text, _, code = r.stdout.decode().rpartition("\n")
    return int(code), text


def stored(server, *parts):
    path = server.data.joinpath(*parts)
    return path.read_text() if path.exists() else None


def markers(server):
    d = server.data / "_dirty"
    names = sorted(p.name for p in d.iterdir()) if d.exists() else []
    intents = {n[:-len(".intent")] for n in names if n.endswith(".intent")}
    commits = {n[:-len(".commit")] for n in names if n.endswith(".commit")}
    return intents, commits


def test_each_step_stores_exact_documents(admin_server):
    s = admin_server
    file_url = s.url(f"/files/{PKG}/{FILE}")
    meta = ("packages", PKG, FILE + ".meta.json")

    steps = [
        ("POST", "/yank", "  compromised release\n", sidecar('"compromised release"', ',"yank-epoch":1')),
        ("POST", "/yank", "", sidecar("true", ',"yank-epoch":2')),
        ("DELETE", "/yank", None, sidecar("false", ',"yank-epoch":3')),
        ("POST", "/upload-time", json.dumps({"upload-time": "2024-05-01T12:00:00.500+02:00", "sha256": SHA.upper()}),
         sidecar("false", ',"yank-epoch":3,"upload-time-revision":1').replace(
             "2024-01-02T03:04:05.250000Z", "2024-05-01T10:00:00.5Z")),
    ]
    for method, suffix, body, expected in steps:
        assert curl(file_url + suffix, method, body=body) == (200, ""), (method, suffix)
        assert stored(s, *meta) == expected, (method, suffix)
    intents, commits = markers(s)
    assert intents <= commits

    status_url = s.url("/project/Demo_Pkg/status")
    status_key = ("packages", PKG, ".project-status.json")
    assert curl(status_url, "POST", body='{"status":"archived","reason":"moved"}') == (200, "")
    assert stored(s, *status_key) == '{"status":"archived","reason":"moved"}'
    assert curl(status_url, "POST", body='{"status":"quarantined"}') == (200, "")
    assert stored(s, *status_key) == '{"status":"quarantined"}'
    assert curl(status_url, "DELETE") == (200, "")
    assert stored(s, *status_key) is None

    assert curl(file_url, "DELETE") == (204, "")
    for suffix in ("", ".meta.json", ".metadata"):
        assert stored(s, "packages", PKG, FILE + suffix) is None
    assert stored(s, "packages", PKG, FILE + ".tombstone") == '{"filename":"%s"}' % FILE
    # The last file gone: both project views go before the answer.
    assert stored(s, "simple", PKG, "index.json") is None and stored(s, "simple", PKG, "index.html") is None
    intents, commits = markers(s)
    assert intents <= commits
    assert curl(file_url, "DELETE") == (404, "No such file")


@pytest.mark.parametrize("method,suffix,body", [
    ("POST", "/yank", "reason"),
    ("DELETE", "/yank", None),
    ("POST", "/upload-time", '{"sha256":"%s","upload-time":"2024-05-01T10:00:00Z"}' % SHA),
    ("DELETE", "", None),
])
@pytest.mark.parametrize("user,expected", [
    (None, (401, "Admin credential required")),
    (("up", "up-pass"), (403, "Admin credential required")),
    (("admin", "wrong"), (401, "Admin credential required")),
])
def test_file_routes_refuse_without_admin(admin_server, method, suffix, body, user, expected):
    s = admin_server
    assert curl(s.url(f"/files/{PKG}/{FILE}{suffix}"), method, user=user, body=body) == expected
    assert stored(s, "packages", PKG, FILE + ".meta.json") == sidecar()
    assert stored(s, "packages", PKG, FILE) == CONTENT.decode()
    assert markers(s) == (set(), set())


@pytest.mark.parametrize("method", ["POST", "DELETE"])
def test_status_route_refuses_without_admin(admin_server, method):
    s = admin_server
    body = '{"status":"quarantined"}' if method == "POST" else None
    assert curl(s.url(f"/project/{PKG}/status"), method, user=None, body=body) == (401, "Admin credential required")
    assert stored(s, "packages", PKG, ".project-status.json") is None


def test_without_admin_credential_every_route_is_disabled(marlith_bin, tmp_path):
    s = Server(marlith_bin, tmp_path)
    try:
        for method, path, body in [("POST", f"/files/{PKG}/{FILE}/yank", "r"),
                                   ("DELETE", f"/files/{PKG}/{FILE}/yank", None),
                                   ("POST", f"/files/{PKG}/{FILE}/upload-time", "{}"),
                                   ("POST", f"/project/{PKG}/status", '{"status":"archived"}'),
                                   ("DELETE", f"/project/{PKG}/status", None),
                                   ("DELETE", f"/files/{PKG}/{FILE}", None)]:
            code, text = curl(s.url(path), method, body=body)
            assert (code, text) == (403, "This operation is disabled (no admin credential configured)"), path
    finally:
        s.kill()


def test_delete_of_unclaimed_project_is_refused_and_leaves_no_open_marker(admin_server):
    s = admin_server
    (s.data / "packages" / PKG / ".origin").unlink()
    code, text = curl(s.url(f"/files/{PKG}/{FILE}"), "DELETE")
    assert (code, text) == (409, f"artifact '{FILE}' has no live origin claim; refusing delete")
    assert stored(s, "packages", PKG, FILE) == CONTENT.decode()
    intents, commits = markers(s)
    assert intents <= commits
