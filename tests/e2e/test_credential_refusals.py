"""Which refusals count as failed logins, on the real binary with curl, twine and pip: a
valid credential without the right gets 403 and never feeds the login throttle; no
acceptable credential gets 401 and does."""
import json
import os
import subprocess
import time
import zipfile

import pytest

from support.nodes import Server

UPLOADER = ("up", "up-pass")
ADMIN = ("admin", "admin-pass")
READER = ("reader", "read-pass")
KEY = "signing-key-for-tests"
WHEEL = "demo_pkg-1.0-py3-none-any.whl"


@pytest.fixture
def server(marlith_bin, tmp_path):
    s = Server(marlith_bin, tmp_path, "--uploader-user", UPLOADER[0], "--uploader-pass", UPLOADER[1],
               "--admin-user", ADMIN[0], "--admin-pass", ADMIN[1], "--read-user", READER[0],
               "--read-pass", READER[1], "--token-signing-key", KEY, log_path=tmp_path / "serve.log")
    yield s
    s.kill()


@pytest.fixture
def wheel(tmp_path):
    path = tmp_path / WHEEL
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("demo_pkg/__init__.py", "X = 1\n")
        z.writestr("demo_pkg-1.0.dist-info/METADATA", "Metadata-Version: 2.1\nName: demo-pkg\nVersion: 1.0\n")
        z.writestr("demo_pkg-1.0.dist-info/WHEEL", "Wheel-Version: 1.0\nRoot-Is-Purelib: true\nTag: py3-none-any\n")
        z.writestr("demo_pkg-1.0.dist-info/RECORD", "")
    return path


def curl(server, credential, method, path, *args, source="127.0.0.1"):
    cmd = ["curl", "-sS", "--interface", source, "-X", method, "-o", "-", "-w", "\n%{http_code}"]
    if credential:
        cmd += ["-u", f"{credential[0]}:{credential[1]}"]
    r = subprocess.run([*cmd, *args, server.url(path)], capture_output=True, text=True, timeout=60)
    body, code = r.stdout.rsplit("\n", 1)
    return int(code), body


def token(server, role):
    status, body = curl(server, ADMIN, "POST", "/tokens", "--data-binary", json.dumps({"role": role}))
    assert status == 200, body
    return ("__token__", json.loads(body)["token"])


def test_refusals_by_credential_and_route(server, wheel):
    upload = ("POST", "/legacy/", "-F", f"content=@{wheel};filename={WHEEL}", "-F", "name=demo-pkg")
    mirror = (*upload, "-F", "mirror=true")
    def mint(role):
        return ("POST", "/tokens", "--data-binary", json.dumps({"role": role}))
    reader_token = token(server, "reader")
    # (what, credential, request, status, counts as a failed login)
    cases = [
        ("read credential uploads", READER, upload, 403, False),
        ("reader token uploads", reader_token, upload, 403, False),
        ("uploader credential mirrors", UPLOADER, mirror, 403, False),
        ("wrong password uploads", ("up", "wrong"), upload, 401, True),
        ("uploader credential asks for an admin token", UPLOADER, mint("admin"), 403, False),
        ("read credential asks for an uploader token", READER, mint("uploader"), 403, False),
        ("wrong password asks for a token", ("reader", "wrong"), mint("reader"), 401, True),
        ("read credential on an admin route", READER, ("GET", "/audit.json"), 403, False),
        ("wrong password reads", ("reader", "wrong"), ("GET", "/simple/"), 401, True),
        ("no credential uploads", None, upload, 401, False),
    ]
    for i, (what, credential, request, status, counts) in enumerate(cases):
        # Each case from its own loopback address, so one lockout touches no other case.
        source = f"127.0.0.{20 + i}"
        for attempt in range(5):
            assert curl(server, credential, *request, source=source)[0] == status, (what, attempt)
        # Then the right credential from that address: locked out only after counted failures.
        assert curl(server, READER, "GET", "/simple/", source=source)[0] == (429 if counts else 200), what
    assert not (server.data / "packages" / "demo-pkg").exists()


def test_a_reader_that_tried_to_upload_still_installs(server, wheel, tmp_path):
    assert curl(server, UPLOADER, "POST", "/legacy/", "-F", f"content=@{wheel};filename={WHEEL}")[0] == 200
    deadline = time.monotonic() + 30
    while WHEEL not in curl(server, READER, "GET", "/simple/demo-pkg/")[1]:
        assert time.monotonic() < deadline, "the upload never reached the index"
        time.sleep(0.1)
    env = dict(os.environ, PYTHON_KEYRING_BACKEND="keyring.backends.null.Keyring")
    for _ in range(6):
        r = subprocess.run(["twine", "upload", "--non-interactive", "--disable-progress-bar", "--repository-url",
                            server.url("/legacy/"), "-u", READER[0], "-p", READER[1], str(wheel)],
                           capture_output=True, text=True, env=env, timeout=120)
        assert r.returncode != 0 and "403" in r.stdout + r.stderr, r.stdout + r.stderr
    index = server.url("/simple/").replace("http://", f"http://{READER[0]}:{READER[1]}@")
    r = subprocess.run(["/usr/bin/python3", "-m", "pip", "install", "--no-cache-dir", "--disable-pip-version-check",
                        "--no-deps", "--index-url", index, "--target", str(tmp_path / "target"), "demo-pkg"],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    assert (tmp_path / "target" / "demo_pkg" / "__init__.py").read_text() == "X = 1\n"


def wrong_read_login(port, source):
    """One GET with a wrong read credential from `source`: its status."""
    import base64
    import socket
    s = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(source, 0))
    try:
        guess = base64.b64encode(f"{READER[0]}:wrong".encode()).decode()
        s.sendall(f"GET /simple/ HTTP/1.1\r\nHost: x\r\nAuthorization: Basic {guess}\r\n"
                  "Connection: close\r\n\r\n".encode())
        out = b""
        while b"\r\n" not in out:
            chunk = s.recv(4096)
            if not chunk:
                break
            out += chunk
        return int(out.split(b" ", 2)[1])
    finally:
        s.close()


def test_a_flood_of_wrong_logins_from_many_addresses_does_not_lift_a_lockout(server):
    import concurrent.futures
    locked = "127.0.0.2"
    statuses = [wrong_read_login(server.port, locked) for _ in range(6)]
    assert statuses == [401] * 5 + [429], statuses
    # More addresses than the table holds (32,768), each with one wrong guess: the table
    # gives up counting entries, never the running lockout.
    flood = [f"127.1.{n >> 8}.{n & 255}" for n in range(34_000)]
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        answered = list(pool.map(lambda a: wrong_read_login(server.port, a), flood))
    assert set(answered) == {401}, sorted(set(answered))
    assert curl(server, READER, "GET", "/simple/", source=locked)[0] == 429
    assert curl(server, READER, "GET", "/simple/", source="127.0.0.3")[0] == 200
