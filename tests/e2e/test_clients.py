"""healthcheck and create-token against loopback stubs and the real server."""
import http.server
import json
import os
import socket
import subprocess
import threading
import time

import pytest

from support.nodes import Server, free_port, run_marlith


def run(marlith_bin, tmp_path, *args, env_extra=None, cwd=None, timeout=30):
    return run_marlith(marlith_bin, tmp_path, *args, env_extra=env_extra, cwd=cwd, timeout=timeout)


class Stub:
    """A loopback HTTP server answering from a table; it records every request."""

    def __init__(self, host="127.0.0.1", answer=None):
        self.requests = []
        self.answer = answer or (lambda req: (200, {}, b""))
        stub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def handle_any(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                req = {"method": self.command, "path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body}
                stub.requests.append(req)
                status, headers, payload = stub.answer(req)
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            do_GET = do_POST = handle_any

            def log_message(self, *args):
                pass

        family = socket.AF_INET6 if ":" in host else socket.AF_INET

        class Srv(http.server.ThreadingHTTPServer):
            address_family = family

        self.server = Srv((host, 0), Handler)
        self.port = self.server.server_address[1]
        self.host = host
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path=""):
        h = f"[{self.host}]" if ":" in self.host else self.host
        return f"http://{h}:{self.port}{path}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def stubs():
    made = []

    def make(*args, **kwargs):
        s = Stub(*args, **kwargs)
        made.append(s)
        return s
    yield make
    for s in made:
        s.close()


# ---------------------------------------------------------------- healthcheck

def test_healthcheck_url_table(marlith_bin, tmp_path, stubs):
    v4 = stubs("127.0.0.1")
    other = stubs("127.0.0.2")
    v6 = stubs("::1")
    (tmp_path / "marlith.toml").write_text(f'[serve]\nbind-addr = "0.0.0.0:{v4.port}"\n')
    bad_cfg = tmp_path / "bad.toml"
    bad_cfg.write_text("not toml [[[")
    cases = [
        # (args, env, stub expected to be probed)
        (["healthcheck"], {"MARLITH_BIND_ADDR": f"0.0.0.0:{v4.port}"}, v4),
        (["healthcheck"], {"MARLITH_BIND_ADDR": f"[::]:{v4.port}"}, v4),
        (["healthcheck"], {"MARLITH_BIND_ADDR": f"127.0.0.2:{other.port}"}, other),
        (["healthcheck"], {"MARLITH_BIND_ADDR": f"[::1]:{v6.port}"}, v6),
        (["healthcheck"], {}, v4),  # ./marlith.toml's bind-addr
        (["--config", str(bad_cfg), "healthcheck", "--url", other.url("/health")],
         {"MARLITH_BIND_ADDR": "[::1]:1"}, other),
        (["healthcheck"], {"MARLITH_HEALTHCHECK_URL": v6.url("/health")}, v6),
    ]
    for args, env, stub in cases:
        before = len(stub.requests)
        r = run(marlith_bin, tmp_path, *args, env_extra=env)
        assert (r.returncode, r.stdout) == (0, ""), (args, env, r.stderr)
        assert len(stub.requests) == before + 1, (args, env)
        assert stub.requests[-1]["path"] == "/health"
        assert "authorization" not in stub.requests[-1]["headers"]


def test_healthcheck_failures(marlith_bin, tmp_path, stubs):
    unavailable = stubs(answer=lambda req: (503, {}, b"draining"))
    redirect_ok = stubs(answer=lambda req: (204, {}, b"") if req["path"] == "/up" else (302, {"Location": "/up"}, b""))
    closed = free_port()
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(1)
    silent_port = silent.getsockname()[1]
    try:
        r = run(marlith_bin, tmp_path, "healthcheck", "--url", redirect_ok.url("/health"))
        assert (r.returncode, r.stdout, r.stderr) == (0, "", "")

        r = run(marlith_bin, tmp_path, "healthcheck", "--url", unavailable.url("/health"))
        assert r.returncode == 1
        assert r.stderr.startswith(f"Error: health probe {unavailable.url('/health')} returned HTTP 503\n"), r.stderr

        url = f"http://127.0.0.1:{closed}/health"
        r = run(marlith_bin, tmp_path, "healthcheck", "--url", url)
        assert r.returncode == 1
        assert r.stderr.startswith(f"Error: health probe could not reach {url}\n"), r.stderr

        r = run(marlith_bin, tmp_path, "healthcheck", "--url", "not a url")
        assert r.returncode == 1 and "health probe could not reach not a url" in r.stderr

        r = run(marlith_bin, tmp_path, "--config", str(tmp_path / "missing.toml"), "healthcheck")
        assert r.returncode == 1 and "reading config" in r.stderr

        url = f"http://127.0.0.1:{silent_port}/health"
        started = time.monotonic()
        r = run(marlith_bin, tmp_path, "healthcheck", "--url", url)
        took = time.monotonic() - started
        assert r.returncode == 1
        assert r.stderr.startswith(f"Error: health probe could not reach {url}\n"), r.stderr
        assert took < 20
    finally:
        silent.close()


def test_healthcheck_live_server(marlith_bin, tmp_path):
    node = Server(marlith_bin, tmp_path)
    try:
        r = run(marlith_bin, tmp_path, "healthcheck", env_extra={"MARLITH_BIND_ADDR": f"127.0.0.1:{node.port}"})
        assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    finally:
        node.kill()


# ---------------------------------------------------------------- create-token

def token_answer(body=b'{"token":"tok-123","expires_at":"2026-12-19T06:05:00Z"}', status=200):
    return lambda req: (status, {"Content-Type": "application/json"}, body)


def test_create_token_request_bodies(marlith_bin, tmp_path, stubs):
    stub = stubs(answer=token_answer())
    outside = tmp_path / "plain"
    outside.mkdir()
    env = {"USER": "ci-bot", "GIT_CEILING_DIRECTORIES": str(tmp_path)}
    r = run(marlith_bin, tmp_path, "create-token", "--url", stub.url("//"), "--role", "Uploader",
            env_extra=env, cwd=outside)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "tok-123\n"
    assert r.stderr == "minted Uploader token (expires 2026-12-19T06:05:00Z); install with username __token__\n"
    req = stub.requests[-1]
    assert (req["method"], req["path"]) == ("POST", "/tokens")
    assert req["headers"]["content-type"] == "application/json"
    assert "authorization" not in req["headers"]
    assert req["body"] == b'{"commit":null,"repo":null,"role":"Uploader","user":"ci-bot"}'

    # A checkout whose remote carries a token: sent without it.
    repo = tmp_path / "checkout"
    repo.mkdir()
    git = lambda *a: subprocess.run(["git", *a], cwd=repo, check=True, capture_output=True,
                                    env={**os.environ, "GIT_CONFIG_GLOBAL": "/dev/null", "HOME": str(tmp_path)})
    git("init", "-q")
    git("-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "x")
    git("remote", "add", "origin", "https://bot:ghp_SECRET@Git.Example.COM/org/repo.git")
    short = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=repo, capture_output=True,
                           text=True).stdout.strip()
    r = run(marlith_bin, tmp_path, "create-token", "--url", stub.url(), env_extra={"USER": "u"}, cwd=repo)
    assert r.returncode == 0, r.stderr
    body = json.loads(stub.requests[-1]["body"])
    assert body == {"commit": short, "repo": "https://git.example.com/org/repo.git", "role": "reader", "user": "u"}
    assert b"SECRET" not in stub.requests[-1]["body"]

    git("remote", "set-url", "origin", "https://bot:ghp_SECRET@host:99999/org/repo.git")
    r = run(marlith_bin, tmp_path, "create-token", "--url", stub.url(), env_extra={"USER": "u"}, cwd=repo)
    assert json.loads(stub.requests[-1]["body"])["repo"] == "https://host:99999/org/repo.git"

    r = run(marlith_bin, tmp_path, "create-token", "--url", stub.url(), "--repo", "git@host:org/repo.git",
            "--commit", "c0ffee", "--user", "given", env_extra={"USER": "u"}, cwd=repo)
    assert json.loads(stub.requests[-1]["body"]) == {"commit": "c0ffee", "repo": "git@host:org/repo.git",
                                                      "role": "reader", "user": "given"}

    id_un = subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
    for env_user, want in [({"USER": "", "LOGNAME": "ln"}, id_un), ({"LOGNAME": "ln"}, "ln"), ({}, id_un)]:
        r = run(marlith_bin, tmp_path, "create-token", "--url", stub.url(), env_extra=env_user, cwd=outside)
        assert r.returncode == 0, r.stderr
        assert json.loads(stub.requests[-1]["body"])["user"] == want, env_user

    import base64
    for auth, want in [("admin:pa:ss", "admin:pa:ss"), ("solo", "solo:")]:
        r = run(marlith_bin, tmp_path, "create-token", "--url", stub.url(), "--auth", auth, cwd=outside)
        assert r.returncode == 0, r.stderr
        assert stub.requests[-1]["headers"]["authorization"] == "Basic " + base64.b64encode(want.encode()).decode()


def test_create_token_error_table(marlith_bin, tmp_path, stubs):
    closed = free_port()
    cases = [
        (token_answer(b"forbidden\n", 403), "Error: token request failed (HTTP 403): forbidden\n"),
        (token_answer(b"bad\x1b[2J\r\nline", 400), "Error: token request failed (HTTP 400): bad\\x1b[2J\\r\\nline\n"),
        (token_answer(b""), "Error: parsing token response\n"),
        (token_answer(b'{"token":7}'), "Error: token response missing `token` field\n"),
        (token_answer(b'[]'), "Error: token response missing `token` field\n"),
    ]
    for answer, want in cases:
        stub = stubs(answer=answer)
        r = run(marlith_bin, tmp_path, "create-token", "--url", stub.url())
        assert r.returncode == 1
        assert r.stdout == ""
        assert r.stderr.startswith(want), r.stderr

    big = stubs(answer=token_answer(b"x" * 5000, 500))
    r = run(marlith_bin, tmp_path, "create-token", "--url", big.url())
    assert r.returncode == 1 and len(r.stderr) < 1200

    plain = stubs(answer=token_answer(b'{"token":"only"}'))
    r = run(marlith_bin, tmp_path, "create-token", "--url", plain.url())
    assert (r.returncode, r.stdout, r.stderr) == (0, "only\n", "")

    url = f"http://127.0.0.1:{closed}"
    r = run(marlith_bin, tmp_path, "create-token", "--url", url)
    assert r.returncode == 1 and r.stderr.startswith(f"Error: requesting a token from {url}/tokens\n"), r.stderr


def test_create_token_never_sends_auth_elsewhere(marlith_bin, tmp_path, stubs):
    target = stubs(answer=token_answer())
    other_host = stubs("127.0.0.2", answer=token_answer())
    cases = [
        (target.url("/tokens"), target, False),        # another port
        (other_host.url("/tokens"), other_host, False),  # another host
        ("/elsewhere", None, True),                     # the same origin keeps it
    ]
    for location, lands, keeps in cases:
        def answer(req, location=location):
            if req["path"] == "/tokens":
                return 307, {"Location": location}, b""
            return token_answer()(req)
        redirector = stubs(answer=answer)
        r = run(marlith_bin, tmp_path, "create-token", "--url", redirector.url(), "--auth", "admin:s3cret")
        assert r.returncode == 0, r.stderr
        final = (lands or redirector).requests[-1]
        assert final["method"] == "POST"
        assert ("authorization" in final["headers"]) == keeps, location
        assert redirector.requests[0]["headers"]["authorization"].startswith("Basic ")


def test_url_credentials_stay_out_of_error_texts(marlith_bin, tmp_path, stubs):
    """A URL may carry its user's credentials; neither command repeats them when it fails."""
    refusing = stubs(answer=lambda req: (503, {}, b"no"))
    closed = f"127.0.0.1:{free_port()}"
    at = refusing.url("/").split("//", 1)[1].rstrip("/")
    # (command, host and port, the start of the error without the credentials)
    cases = [
        ("healthcheck", closed, f"Error: health probe could not reach http://{closed}/health\n"),
        ("healthcheck", at, f"Error: health probe http://{at}/health returned HTTP 503\n"),
        ("create-token", closed, f"Error: requesting a token from http://{closed}/tokens\n"),
        ("create-token", at, "Error: token request failed (HTTP 503): no\n"),
    ]
    for command, where, want in cases:
        path = "/health" if command == "healthcheck" else ""
        r = run(marlith_bin, tmp_path, command, "--url", f"http://admin:s3cret@{where}{path}")
        assert r.returncode == 1, (command, where, r.stderr)
        assert r.stderr.startswith(want), (command, where, r.stderr)
        assert "s3cret" not in r.stderr + r.stdout, (command, where, r.stderr)


def test_created_token_uploads_with_twine(marlith_bin, tmp_path):
    from support.dists import build_project
    from support.clients import UP, twine
    from support.nodes import CREDS
    node = Server(marlith_bin, tmp_path, *CREDS, "--token-signing-key", "e2e-signing-key-0123456789abcdef")
    try:
        r = run(marlith_bin, tmp_path, "create-token", "--url", node.url("/"), "--role", "uploader",
                "--auth", ":".join(UP))
        assert r.returncode == 0, r.stderr
        token = r.stdout.strip()
        assert r.stdout == token + "\n" and token
        files = build_project(tmp_path, "tokened", "1.0")
        up = twine(node, files, user=("__token__", token))
        assert up.returncode == 0, up.stdout + up.stderr
    finally:
        node.kill()
