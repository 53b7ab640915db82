"""A store that fails reaches the client as a short reason and Retry-After, on every route
that turns a storage failure into an answer; the key, the request and the store's own
answer stay in the log. The real binary on moto behind an HTTP relay that fails writes."""
import hashlib
import subprocess
import time

import pytest

import s3_peer
from store_proxy import HoldRelay
from support.clients import ADMIN, UP, curl_upload, twine
from support.dists import small_wheel
from support.nodes import CREDS, Server
from support.waits import wait_until
from test_object_store import s3_env

# What a store that fails within itself (500 InternalError) reads as, on every route.
REASON = "the store is unavailable; try again"
# What a client must never read: the store's answer, its keys, its requests.
INSIDES = ("<?xml", "<Error>", "InternalError", "_dirty/", "HTTP status", "s3:", "PUT ", ".origin")


def curl(node, method, path, user=ADMIN, data=None):
    """(status, headers text, body) of one request, with no retries, within a client's time-out."""
    args = ["curl", "-s", "-m", "30", "-D", "-", "-X", method, "-u", f"{user[0]}:{user[1]}", node.url(path)]
    if data is not None:
        args += ["--data-binary", data, "-H", "content-type: text/plain"]
    out = subprocess.run(args, capture_output=True, text=True, timeout=60).stdout
    head, _, body = out.replace("\r\n", "\n").partition("\n\n")
    return int(head.split()[1]), head.lower(), body


@pytest.fixture
def node_on_failing_store(marlith_bin, tmp_path):
    moto = s3_peer.peer("moto")
    bucket = s3_peer.new_bucket(moto)
    relay = HoldRelay(moto[0])
    node = Server(marlith_bin, tmp_path, "--buckets", f"s3://{bucket}", "--s3-endpoint-url", relay.url,
                  "--s3-force-path-style", *CREDS, env_extra=s3_env(moto), log_path=tmp_path / "serve.log")
    try:
        yield node, relay, tmp_path
    finally:
        node.kill()
        relay.close()


def test_writes_refused_by_the_store_answer_a_short_reason(node_on_failing_store):
    node, relay, tmp_path = node_on_failing_store
    (tmp_path / "w").mkdir()
    first = small_wheel(tmp_path / "w", "relp", "1.0")
    second = small_wheel(tmp_path / "w", "relp", "2.0")
    r = twine(node, [first])
    assert r.returncode == 0, r.stdout + r.stderr
    wait_until(lambda: curl(node, "GET", "/simple/relp/")[0] == 200, "the project's page", 30)

    # Every PUT now fails as a store in trouble answers: 500 InternalError with its XML.
    relay.refuse("/", status=500, code="InternalError", method="PUT")
    fields = (":action=file_upload", "name=relp", "version=2.0")
    path = f"/files/relp/{first.name}"
    digest = hashlib.sha256(first.read_bytes()).hexdigest()
    repair = '{"sha256": "%s", "upload-time": "2020-01-01T00:00:00Z"}' % digest
    cases = [
        ("upload", lambda: curl_upload(node, second, second.name, UP, before=fields, output="-",
                                       curl_args=("-D", "-", "-m", "30"), timeout=60).stdout.rpartition("\n")[0]),
        ("yank", lambda: raw(curl(node, "POST", f"{path}/yank", data="broken"))),
        ("upload time", lambda: raw(curl(node, "POST", f"{path}/upload-time", data=repair))),
        ("status", lambda: raw(curl(node, "POST", "/project/relp/status", data='{"status":"archived"}'))),
        ("delete", lambda: raw(curl(node, "DELETE", path))),
    ]
    for what, call in cases:
        started = time.monotonic()
        out = call()
        took = time.monotonic() - started
        out = out.replace("\r\n", "\n")  # curl's head, read as text or not
        head, _, body = out.partition("\n\n")
        while head.startswith("HTTP/1.1 100"):  # curl's interim answer to its Expect
            head, _, body = body.partition("\n\n")
        status = int(head.split()[1])
        print(f"{what}: {status} {body.strip()!r} in {took:.1f} s")
        assert status == 503, (what, out)
        assert REASON in body, (what, out)
        assert not any(s in body for s in INSIDES), (what, out)
        assert "retry-after:" in head.lower(), (what, head)
    # The log keeps what the client was spared: the key and the store's answer.
    log = node.log()
    assert "storage failure answered to a client" in log, log[-3000:]
    assert "InternalError" in log and "_dirty/" in log, log[-3000:]

    # Once the store takes writes again, the same upload lands.
    relay.refuse(None)
    r = twine(node, [second])
    assert r.returncode == 0, r.stdout + r.stderr


def raw(answer):
    status, head, body = answer
    return f"{head}\n\n{body}"
