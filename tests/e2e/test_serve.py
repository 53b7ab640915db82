"""`marlith serve` against curl over HTTP/1.1 and cleartext HTTP/2, and its shutdown."""
import json
import signal
import socket
import subprocess
import time

import pytest

from support.nodes import Server, free_port, marlith_env, run_marlith as run_command
from support.waits import wait_until

PROTOCOLS = ["--http1.1", "--http2-prior-knowledge"]


@pytest.fixture
def server(marlith_bin, tmp_path):
    s = Server(marlith_bin, tmp_path)
    yield s
    s.kill()


def curl(protocol, url, *args):
    """One request per curl run; returns (status, headers, body)."""
    r = subprocess.run(["curl", "-sS", protocol, "-D", "-", "-o", "/dev/stderr", *args, url],
                       capture_output=True, timeout=20)
    assert r.returncode == 0, r.stderr
    head = r.stdout.decode("latin-1").split("\r\n")
    status = int(head[0].split()[1])
    headers = {}
    for line in head[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers.setdefault(name.strip().lower(), value.strip())
    return status, headers, r.stderr


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_routes_over_both_protocols(server, protocol):
    status, headers, body = curl(protocol, server.url("/favicon.ico"))
    assert status == 200
    assert headers["content-type"] == "image/x-icon"
    assert headers["cache-control"] == "public, max-age=86400"
    assert headers["x-content-type-options"] == "nosniff"
    assert len(body) == 15086 and body[:4] == b"\x00\x00\x01\x00"

    status, headers, body = curl(protocol, server.url("/favicon.ico"), "-I")
    assert status == 200
    assert headers["content-length"] == "15086"
    assert headers["content-type"] == "image/x-icon"
    assert b"\x00\x00\x01\x00" not in body  # -I writes the head alone

    status, headers, body = curl(protocol, server.url("/"), "-X", "PUT")
    assert status == 405
    assert set(headers["allow"].replace(" ", "").split(",")) == {"GET", "HEAD", "POST"}
    assert body == b""

    status, headers, body = curl(protocol, server.url("/nothing?x=1"))
    assert status == 404
    assert headers["content-type"] == "text/plain; charset=utf-8"
    assert headers["x-content-type-options"] == "nosniff"
    assert body == b"No route found for GET /nothing?x=1"


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("fields, refused", [
    (["Sec-Fetch-Site: cross-site"], True),
    (["Origin: https://evil.example"], True),
    (["Sec-Fetch-Site: same-origin"], False),
    ([], False),
])
def test_cross_site_guard(server, protocol, fields, refused):
    args = ["-X", "POST", "--data-binary", "x"]
    for f in fields:
        args += ["-H", f]
    status, headers, body = curl(protocol, server.url("/legacy/"), *args)
    assert headers["x-content-type-options"] == "nosniff"
    if refused:
        assert (status, body) == (403, b"cross-site request blocked")
    else:
        # Past the guard: the upload route itself answers, and this server has no upload credential.
        assert (status, body) == (403, b"Uploads are disabled (no upload credential configured)")


def test_head_sends_no_body(server):
    # A HEAD answered with a body would garble the pipelined GET after it.
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as c:
        c.sendall(b"HEAD /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n"
                  b"GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = b""
        while chunk := c.recv(65536):
            data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 200")
    assert b"content-length: 15086" in head.lower()
    assert rest.startswith(b"HTTP/1.1 404")
    assert rest.endswith(b"No route found for GET /nothing")


def test_same_host_origin_passes(server):
    status, _, body = curl("--http1.1", server.url("/legacy/"), "-X", "POST", "-H",
                           f"Origin: http://127.0.0.1:{server.port}")
    assert status == 403 and body == b"Uploads are disabled (no upload credential configured)"


def test_ready_banner_and_fresh_data_dir(server):
    code, out, err = server.stop()
    assert code == 0, err
    assert "marlith" in out and "— ready" in out
    assert f"url       http://127.0.0.1:{server.port}" in out
    assert "uploads   disabled — read-only" in out
    assert "reads     public, no auth" in out


def test_fresh_data_dir_gets_the_empty_root_views(server):
    code, _, err = server.stop()
    assert code == 0, err
    assert (server.data / "simple" / "index.html").read_bytes() == (
        b'<html><head><meta name="pypi:repository-version" content="1.4"><title>Simple index</title></head>'
        b"<body></body></html>")
    assert (server.data / "simple" / "index.json").read_bytes() == b'{"meta":{"api-version":"1.4"},"projects":[]}'
    assert "Initializing empty global indexes" in err


def test_existing_root_view_is_kept(marlith_bin, tmp_path):
    (tmp_path / "data" / "simple").mkdir(parents=True)
    (tmp_path / "data" / "simple" / "index.html").write_bytes(b"kept")
    # Start-up keeps it; the boot audit, which rebuilds views from the files, is not asked.
    s = Server(marlith_bin, tmp_path, env_extra={"MARLITH_AUDIT_ON_BOOT": "false"})
    try:
        code, _, err = s.stop()
        assert code == 0, err
        assert (s.data / "simple" / "index.html").read_bytes() == b"kept"
        assert (s.data / "simple" / "index.json").read_bytes() == b'{"meta":{"api-version":"1.4"},"projects":[]}'
    finally:
        s.kill()


def run_serve(marlith_bin, tmp_path, *extra):
    env = marlith_env(tmp_path)
    return subprocess.run([marlith_bin, "serve", "--data-dir", str(tmp_path / "d"), "--bind-addr",
                           f"127.0.0.1:{free_port()}", *extra], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=20)


def named_refusal(flag, message):
    """A start-up refusal as the user reads it: where the value came from, then the
    check's own text."""
    assert message.startswith("Error: ")
    return f"Error: {flag} on the command line\n\nCaused by:\n    " + message[len("Error: "):]


@pytest.mark.parametrize("extra, message", [
    (["--admin-user", "boss"], "Error: admin (--admin-user/--admin-pass) username is set but its password is "
                               "empty/unset"),
    (["--read-pass", "x", "--admin-user", "a"], "Error: admin (--admin-user/--admin-pass) username is set"),
    (["--intent-grace-secs", "2"], named_refusal("--intent-grace-secs", "Error: --intent-grace-secs must be between 3 and 9223372036854775807 seconds\n")),
    (["--proxy-stream-threshold", "65535"], named_refusal("--proxy-stream-threshold", "Error: --proxy-stream-threshold must be at least 65536 bytes")),
    (["--counters-resolution", "5w"], named_refusal("--counters-resolution", "Error: '5w': unit 'w' must be m, h, or d\n")),
    # Counter and upload limits are checked whether or not counting is on.
    (["--counters-retention-days", "0"], named_refusal("--counters-retention-days", "Error: retention-days must be at least 1, got 0\n")),
    (["--counters-retention-days", "0", "--download-stats", "false"],
     named_refusal("--counters-retention-days", "Error: retention-days must be at least 1, got 0\n")),
    (["--counters-retention-days", "9223372036854775807"],
     named_refusal("--counters-retention-days", "Error: --counters-retention-days must be at most 49710, got 9223372036854775807\n")),
    (["--max-concurrent-artifact-writes", "18446744073709551615"],
     named_refusal("--max-concurrent-artifact-writes", "Error: --max-concurrent-artifact-writes must be at most 274877906943, got 18446744073709551615\n")),
    (["--counters-flush-interval-secs", "0"],
     named_refusal("--counters-flush-interval-secs", "Error: flush-interval must be at least 1 second\n")),
    (["--counters-rollup-interval-secs", "0"],
     named_refusal("--counters-rollup-interval-secs", "Error: rollup-interval must be at least 1 second\n")),
    (["--buckets", "gs://a", "--gcs-service-account-path", "/nonexistent/key.json"],
     "Error: configure GCS backend for bucket 'a'"),
    (["--buckets", "gs://a", "--gcs-service-account-path", "/"],
     "Error: configure GCS backend for bucket 'a'\n\nCaused by:\n    0: read GCS service-account key file /\n"
     "    1: Is a directory (os error 21)\n"),
    # A directory is a bundle that cannot be read, not one without certificates.
    (["--upstream-ca-cert", "/"], "Error: reading --upstream-ca-cert bundle /\n\nCaused by:\n    Is a directory (os error 21)\n"),
])
def test_refused_at_start_before_listening(marlith_bin, tmp_path, extra, message):
    r = run_serve(marlith_bin, tmp_path, *extra)
    assert r.returncode == 1, r.stderr
    assert message in r.stderr, r.stderr
    assert r.stdout == ""
    assert not (tmp_path / "d" / "simple").exists()


@pytest.mark.parametrize("log_format", ["structured", "clf"])
def test_secrets_stay_out_of_the_logs(marlith_bin, tmp_path, log_format):
    """Every secret the node is given, and every one a client sends, stays out of its
    log and its access lines, from start-up to shutdown."""
    secrets = {"admin": "adm1n-secret", "upload": "upl0ad-secret", "read": "re4d-secret",
               "key": "sign1ng-secret", "upstream": "upstre4m-secret", "guess": "gue55-secret"}
    node = Server(marlith_bin, tmp_path, "--admin-user", "admin", "--admin-pass", secrets["admin"],
                  "--uploader-user", "up", "--uploader-pass", secrets["upload"], "--read-user", "rd",
                  "--read-pass", secrets["read"], "--token-signing-key", secrets["key"],
                  "--proxy-upstream", f"https://mirror:{secrets['upstream']}@127.0.0.1:1/simple/",
                  "--access-log", "--access-log-format", log_format,
                  log_path=tmp_path / "serve.log", out_path=tmp_path / "access.log")
    try:
        token = json.loads(curl(PROTOCOLS[0], node.url("/tokens"), "-u", f"admin:{secrets['admin']}",
                                "--data-binary", '{"role":"reader"}')[2])["token"]
        requests = [("-u", f"rd:{secrets['read']}"), ("-u", f"up:{secrets['upload']}"), ("-u", f"__token__:{token}"),
                    ("-u", f"rd:{secrets['guess']}"), ("-H", f"Authorization: Basic rd:{secrets['guess']}")]
        for protocol in PROTOCOLS:
            for credential in requests:
                curl(protocol, node.url("/simple/"), *credential)
                curl(protocol, node.url("/legacy/"), "-X", "POST", *credential)
        wait_until(lambda: "proxy enabled" in node.log(), "the proxy's announcement", timeout=5)
    finally:
        code, _, _ = node.stop(signal.SIGTERM)
    assert code == 0
    logged = node.log() + (tmp_path / "access.log").read_text()
    assert "/legacy/" in logged
    for what, secret in [*secrets.items(), ("token", token), ("token signature", token.split(".")[1])]:
        assert secret not in logged, what


# (what is refused, extra arguments, environment, the URL as the refusal names it)
URL_REFUSALS = [
    ("unreachable feed", [], {"MARLITH_ADVISORY_FEED": "https://feed:fe3d-secret@127.0.0.1:1/feed.zip"},
     "https://127.0.0.1:1/feed.zip"),
    ("plaintext upstream", ["--proxy-upstream", "http://mirror:fe3d-secret@127.0.0.1:1/simple/"], {},
     "got 'http://127.0.0.1:1/simple'"),
    ("upstream of another scheme", ["--proxy-upstream", "ftp://mirror:fe3d-secret@127.0.0.1:1/simple/"], {},
     "got 'ftp://127.0.0.1:1/simple'"),
]


@pytest.mark.parametrize("what,extra,env,named", URL_REFUSALS, ids=[c[0] for c in URL_REFUSALS])
def test_start_up_refusals_name_urls_without_their_credentials(marlith_bin, tmp_path, what, extra, env, named):
    r = subprocess.run([marlith_bin, "serve", "--data-dir", str(tmp_path / "d"), "--bind-addr",
                        f"127.0.0.1:{free_port()}", *extra], env=marlith_env(tmp_path, **env),
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 1, r.stderr
    assert named in r.stderr, r.stderr
    assert "fe3d-secret" not in r.stderr + r.stdout, r.stderr


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_signal_shuts_down_cleanly(server, sig):
    code, _, err = server.stop(sig)
    assert code == 0, err
    assert "shutting down" in err
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", server.port), timeout=1).close()


@pytest.mark.parametrize("first, second", [(signal.SIGINT, signal.SIGINT), (signal.SIGTERM, signal.SIGINT),
                                           (signal.SIGINT, signal.SIGTERM)])
def test_second_signal_exits_at_once(server, first, second):
    # A request whose head is still arriving keeps the graceful shutdown waiting.
    held = socket.create_connection(("127.0.0.1", server.port))
    held.sendall(b"GET /favicon.ico HTTP/1.1\r\nHost: x\r\n")
    time.sleep(0.3)
    server.proc.send_signal(first)
    time.sleep(0.5)
    assert server.proc.poll() is None
    started = time.monotonic()
    code, _, err = server.stop(second)
    assert code == 130, err
    assert time.monotonic() - started < 5
    assert "second signal received" in err
    held.close()


def test_bind_failure_is_fatal(marlith_bin, tmp_path, server):
    env = marlith_env(tmp_path)
    r = subprocess.run([marlith_bin, "serve", "--data-dir", str(tmp_path / "d2"), "--bind-addr",
                        f"127.0.0.1:{server.port}"], cwd=tmp_path, env=env, capture_output=True, text=True,
                       timeout=20)
    assert r.returncode == 1
    assert r.stderr.endswith(f"Error: --bind-addr on the command line\n\nCaused by:\n    Failed to bind "
                             f"127.0.0.1:{server.port}: Address already in use\n"), r.stderr
    assert r.stdout == ""


@pytest.mark.parametrize("flag", ["--worker-interval-secs", "--lease-ttl-secs", "--quarantine-poll-secs",
                                  "--repl-sweep-interval-secs", "--reconcile-interval-secs"])
def test_zero_period_refused_at_start(marlith_bin, tmp_path, flag):
    env = marlith_env(tmp_path)
    r = subprocess.run([marlith_bin, "serve", "--data-dir", str(tmp_path / "d"), "--bind-addr",
                        f"127.0.0.1:{free_port()}", flag, "0"], cwd=tmp_path, env=env, capture_output=True,
                       text=True, timeout=20)
    assert r.returncode == 1
    assert named_refusal(flag, f"Error: {flag} must be at least 1 second\n") in r.stderr, r.stderr


# {file} is a plain file, {missing} a directory that does not exist.
@pytest.mark.parametrize("args, message", [
    (["serve", "--data-dir", "{tmp}/d", "--bind-addr", "127.0.0.1:99999"],
     "Error: --bind-addr on the command line\n\nCaused by:\n    invalid port value '99999' in socket address "
     "'127.0.0.1:99999': expected 0 to 65535\n"),
    (["serve", "--data-dir", "{tmp}/d", "--bind-addr", "43670"],
     "Error: --bind-addr on the command line\n\nCaused by:\n    invalid socket address '43670': expected HOST:PORT, "
     "such as 0.0.0.0:8080 or [::1]:8080\n"),
    (["serve", "--data-dir", "{tmp}/d", "--bind-addr", "{addr}", "--counters-resolution", "7m"],
     "Error: --counters-resolution on the command line\n\nCaused by:\n    resolution must be a whole number of minutes "
     "dividing a day (60..=86400 s), got 420s\n"),
    (["serve", "--data-dir", "{file}", "--bind-addr", "{addr}"], "Error: data dir {file} is not a directory\n"),
    (["rebuild-index", "--data-dir", "{file}"], "Error: data dir {file} is not a directory\n"),
    (["rebuild-index", "--data-dir", "{missing}"], "Error: data dir {missing} does not exist\n"),
    # A path through a plain file, and a link to a directory that is gone: named, not "os error 20" or 17.
    (["serve", "--data-dir", "{file}/sub", "--bind-addr", "{addr}"],
     "Error: data dir {file}/sub cannot be used: Not a directory (os error 20)\n"),
    (["serve", "--data-dir", "{dangling}", "--bind-addr", "{addr}"],
     "Error: data dir {dangling} is a symbolic link to {missing}, which does not exist\n"),
])
def test_start_up_refusals_name_the_cause(marlith_bin, tmp_path, args, message):
    names = {"tmp": str(tmp_path), "file": str(tmp_path / "afile"), "missing": str(tmp_path / "nowhere"),
             "dangling": str(tmp_path / "link"), "addr": f"127.0.0.1:{free_port()}"}
    (tmp_path / "afile").write_text("")
    (tmp_path / "link").symlink_to(tmp_path / "nowhere")
    r = run_command(marlith_bin, tmp_path, *[a.format(**names) for a in args])
    assert r.returncode == 1, r.stderr
    assert r.stderr.endswith(message.format(**names)), r.stderr
    assert r.stdout == ""
    assert not (tmp_path / "nowhere").exists()
    assert not (tmp_path / "d").exists()


def test_legacy_version_refusal_advises_a_value_that_starts_serve(marlith_bin, tmp_path):
    creds = ("up", "up-pass")
    sdist = tmp_path / "demo-1.0-final-x.tar.gz"
    sdist.write_bytes(b"legacy bytes")

    def upload(server):
        r = subprocess.run(["curl", "-sS", "-o", "-", "-w", "\n%{http_code}", "-u", ":".join(creds),
                            "-F", f"content=@{sdist};filename=demo-1.0-final-x.tar.gz", "-F", "name=demo",
                            "-F", "version=1.0-final-x", server.url("/legacy/")],
                           capture_output=True, text=True, timeout=60)
        body, code = r.stdout.rsplit("\n", 1)
        return code, body

    server = Server(marlith_bin, tmp_path, "--uploader-user", creds[0], "--uploader-pass", creds[1])
    try:
        code, body = upload(server)
    finally:
        server.kill()
    assert code == "400", body
    advised = body.split("(", 1)[1].split(")", 1)[0]
    name, value = advised.split("=", 1)
    assert name == "MARLITH_ALLOW_LEGACY_VERSIONS"
    server = Server(marlith_bin, tmp_path, "--uploader-user", creds[0], "--uploader-pass", creds[1],
                    env_extra={name: value})
    try:
        assert upload(server) == ("200", "OK")
    finally:
        server.kill()


def test_redirect_delivery_on_a_data_directory_warns(marlith_bin, tmp_path):
    s = Server(marlith_bin, tmp_path, "--artifact-delivery", "redirect", log_path=tmp_path / "serve.log")
    try:
        code, _, _ = s.stop()
        assert code == 0
        assert ("--artifact-delivery redirect has no effect on a local data directory, which cannot presign "
                "download URLs: every file is streamed by this server") in s.log()
    finally:
        s.kill()


def read_lease(data):
    try:
        return json.loads((data / "_leader" / "lease.json").read_text())
    except (FileNotFoundError, json.JSONDecodeError):
        return None


def test_interrupt_releases_the_lease_at_once_and_a_restart_acquires_it(marlith_bin, tmp_path):
    # A long lease: only a release can free it before the test ends.
    extra = ["--lease-ttl-secs", "600", "--worker-interval-secs", "1"]
    env = {"MARLITH_LOG": "info"}
    first = Server(marlith_bin, tmp_path, *extra, log_path=tmp_path / "first.log", env_extra=env)
    try:
        held = wait_until(lambda: read_lease(first.data), "the lease", 15)
        assert held["expires-at"] > time.time()
        # A request whose head is still arriving keeps the server's wait going for its 10 s.
        held = socket.create_connection(("127.0.0.1", first.port))
        held.sendall(b"GET /favicon.ico HTTP/1.1\r\nHost: x\r\n")
        time.sleep(0.3)
        sent = time.monotonic()
        first.proc.send_signal(signal.SIGINT)
        wait_until(lambda: (read_lease(first.data) or {}).get("expires-at") == 0, "the lease release", 12)
        released_after = time.monotonic() - sent
        code = first.proc.wait(timeout=25)
        held.close()
        log = first.log()
    finally:
        first.kill()
    assert code == 0, log
    # The worker stops beside the server, not after the server's wait.
    assert released_after < 3, (released_after, log)
    assert "lease released on shutdown" in log
    assert "worker did not stop" not in log

    second = Server(marlith_bin, tmp_path, *extra, log_path=tmp_path / "second.log", env_extra=env)
    try:
        wait_until(lambda: "lease acquired" in second.log(), "the restart's lease", 15)
        assert "lease stolen" not in second.log()
        assert (read_lease(second.data) or {}).get("expires-at", 0) > time.time()
    finally:
        second.kill()
