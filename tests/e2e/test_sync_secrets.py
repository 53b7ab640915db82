"""`marlith sync` never shows a password from a URL, whichever option carries it and
wherever it is given (flag, variable, file), over the whole run; and a source credential
follows one rule however it is given: never in the clear without --allow-insecure-source."""
import base64
import hashlib
import http.server
import json
import threading

import pytest

from support.dists import wheel_bytes
from support.nodes import run_marlith

DEST_PW = "SECRETPW1"
SOURCE_PW = "SRCSECRET"
FEED_PW = "FEEDSECRET"
JSON = "application/vnd.pypi.simple.v1+json"


class Stub:
    """A loopback HTTP server answering by `answer(handler, method, body)`; records
    (method, path, Authorization) in arrival order."""

    def __init__(self, answer):
        self.requests = []
        stub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def handle_one(self, method):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                stub.requests.append((method, self.path, self.headers.get("Authorization")))
                status, data, ctype = answer(self, method, body)
                self.send_response(status)
                if ctype:
                    self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                if method != "HEAD" and data:
                    self.wfile.write(data)

            def do_GET(self):
                self.handle_one("GET")

            def do_HEAD(self):
                self.handle_one("HEAD")

            def do_POST(self):
                self.handle_one("POST")

            def do_PUT(self):
                self.handle_one("PUT")

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def with_login(self, user, password):
        return f"http://{user}:{password}@127.0.0.1:{self.port}/"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def source_stub(projects):
    """A PEP 691 source listing `projects` (name -> {filename: bytes})."""
    def answer(h, method, body):
        parts = h.path.split("/")
        if h.path.startswith("/simple/") and parts[2] in projects:
            files = [{"filename": n, "url": f"/files/{parts[2]}/{n}", "size": len(d),
                      "hashes": {"sha256": hashlib.sha256(d).hexdigest()}}
                     for n, d in projects[parts[2]].items()]
            return 200, json.dumps({"meta": {"api-version": "1.1"}, "name": parts[2], "files": files}).encode(), JSON
        if h.path.startswith("/files/") and parts[2] in projects and parts[3] in projects[parts[2]]:
            return 200, projects[parts[2]][parts[3]], "application/octet-stream"
        return 404, b"", None
    return Stub(answer)


def destination_stub():
    """A destination that takes the preflight, holds nothing, answers 503 once to the upload
    of 'retried' and refuses every upload of 'refused'."""
    seen = set()

    def answer(h, method, body):
        if h.path == "/sync/cursors":
            return (200, b"{}", "application/json") if method == "GET" else (204, b"", None)
        if h.path == "/legacy/":
            if b"refused" in body:
                return 400, b"no, not this one", "text/plain"
            if "retried" not in seen:
                seen.add("retried")
                return 503, b"busy", "text/plain"
            return 200, b"OK", "text/plain"
        return 404, b"", None
    return Stub(answer)


def run_sync(marlith_bin, tmp_path, to=None, source=None, feed=None, where="flag", extra=()):
    """One sync run with the URLs given `where`: "flag", "env" or "file"."""
    flags = {"to": to, "from": source, "advisory-feed": feed}
    args, env, lines = [], {}, ["[sync]"]
    variables = {"to": "MARLITH_SYNC_TO", "from": "MARLITH_SYNC_FROM"}
    for key, value in flags.items():
        if value is None:
            continue
        if where == "flag" or (where == "env" and key not in variables):
            args += [f"--{key}", value]
        elif where == "env":
            env[variables[key]] = value
        else:
            lines.append(f"{key} = {json.dumps(value)}")
    config = tmp_path / f"sync-{where}.toml"
    config.write_text("\n".join(lines) + "\n")
    return run_marlith(marlith_bin, tmp_path, "--config", str(config), "sync", "--include-package", "retried",
                       "--include-package", "refused", "--exclude-newer", "", *args, *extra,
                       env_extra=env, timeout=120)


@pytest.mark.parametrize("where", ["flag", "env", "file"])
def test_no_password_shows_over_a_whole_run(marlith_bin, tmp_path, where):
    projects = {p: dict([wheel_bytes(p, "1.0")]) for p in ("retried", "refused")}
    source = source_stub(projects)
    dest = destination_stub()
    feed = Stub(lambda h, m, b: (404, b"", None))
    try:
        r = run_sync(marlith_bin, tmp_path, to=dest.with_login("u", DEST_PW),
                     source=source.with_login("s", SOURCE_PW), feed=feed.with_login("f", FEED_PW) + "all.zip",
                     where=where, extra=("--allow-insecure-source",))
    finally:
        for s in (source, dest, feed):
            s.close()
    out = r.stdout + r.stderr
    # Every phase ran: start, a retry, a failed package, the summary and the final error.
    for line in (f"mirror-over-HTTP mode: uploading to http://127.0.0.1:{dest.port}/legacy/",
                 "upload failed; retrying", "package sync failed package=\"refused\"",
                 "could not read the configured feed", "sync done: 2/2 pkgs",
                 "Error: 1 package(s) failed to sync"):
        assert line in out, out
    for secret in (DEST_PW, SOURCE_PW, FEED_PW):
        assert secret not in out, out
    # The URLs' credentials still went where they belong, and only there.
    auth = {f"Basic {base64.b64encode(f'{u}:{p}'.encode()).decode()}" for u, p in
            (("u", DEST_PW), ("s", SOURCE_PW), ("f", FEED_PW))}
    dest_auth = {a for _, _, a in dest.requests}
    assert dest_auth == {f"Basic {base64.b64encode(f'u:{DEST_PW}'.encode()).decode()}"}, dest.requests
    source_auth = {(p.split("/")[1], a) for _, p, a in source.requests}
    assert {a for _, a in source_auth if a} <= auth and ("files", None) not in source_auth, source.requests


@pytest.mark.parametrize("where", ["flag", "env", "file"])
def test_an_unreachable_destination_is_named_without_its_password(marlith_bin, tmp_path, where):
    r = run_sync(marlith_bin, tmp_path, to=f"http://u:{DEST_PW}@127.0.0.1:1/", source="http://127.0.0.1:2/",
                 feed="", where=where, extra=("--no-progress",))
    assert r.returncode == 1, r.stderr
    assert "mirror-over-HTTP mode: uploading to http://127.0.0.1:1/legacy/" in r.stderr, r.stderr
    assert ("Error: cannot reach sync destination http://127.0.0.1:1/ — is the server running and the URL "
            "correct?") in r.stderr, r.stderr
    assert DEST_PW not in r.stdout + r.stderr


@pytest.mark.parametrize("where", ["flag", "env", "file"])
def test_a_source_password_in_the_url_follows_the_flags_rule(marlith_bin, tmp_path, where):
    source = source_stub({"retried": dict([wheel_bytes("retried", "1.0")])})
    dest = destination_stub()
    try:
        r = run_sync(marlith_bin, tmp_path, to=dest.with_login("u", DEST_PW), source=source.with_login(
            "srcuser", SOURCE_PW), feed="", where=where)
        both = run_sync(marlith_bin, tmp_path, to=dest.with_login("u", DEST_PW), source=source.with_login(
            "srcuser", SOURCE_PW), feed="", where=where, extra=("--source-user", "x", "--source-pass", "y",
                                                                  "--allow-insecure-source"))
    finally:
        source.close()
        dest.close()
    shown = f"http://127.0.0.1:{source.port}/"
    assert r.returncode == 1, r.stderr
    assert (f"Error: --from is plaintext http:// and carries a user name and password, which would go out in the "
            f"clear (and a network MITM could forge artifact hashes); use https://, or pass "
            f"--allow-insecure-source to override, got '{shown}'") in r.stderr, r.stderr
    assert both.returncode == 1, both.stderr
    assert (f"Error: --from '{shown}' carries a user name and password, and --source-user/--source-pass are set "
            f"too; give the source credential one way") in both.stderr, both.stderr
    # Refused before any request: nothing reached either side.
    assert source.requests == [] and dest.requests == []
    assert SOURCE_PW not in r.stdout + r.stderr + both.stdout + both.stderr


def test_the_flags_refusal_and_a_plain_source_stay(marlith_bin, tmp_path):
    source = source_stub({"retried": dict([wheel_bytes("retried", "1.0")])})
    dest = destination_stub()
    base = f"http://127.0.0.1:{source.port}/"
    try:
        flags = run_sync(marlith_bin, tmp_path, to=dest.with_login("u", DEST_PW), source=base, feed="",
                         extra=("--source-user", "srcuser", "--source-pass", SOURCE_PW))
        plain = run_marlith(marlith_bin, tmp_path, "sync", "--from", base, "--to", dest.with_login("u", DEST_PW),
                            "--include-package", "retried", "--exclude-newer", "", "--advisory-feed", "",
                            timeout=120)
    finally:
        source.close()
        dest.close()
    assert flags.returncode == 1
    assert ("Error: --from is plaintext http://, which sends --source-user/--source-pass in the clear (and lets a "
            f"network MITM forge artifact hashes); pass --allow-insecure-source to override, got '{base}'"
            ) in flags.stderr, flags.stderr
    # Without a credential a plaintext source is fine, and nothing is sent to it.
    assert plain.returncode == 0, plain.stderr
    assert {a for _, _, a in source.requests} == {None}, source.requests
