"""A store that answers every call, only late, with the real binary: it is waited for on
every path (start-up, pages in both formats, downloads and their metadata, uploads and their
listing, /ready, the leader lease, verify-index), on one bucket and on two; while a store
that stops answering, after showing how slow it is, still gets 503 with Retry-After within
a few of its answer times, and is used again as soon as it answers."""
import json
import subprocess
import time
import urllib.error
import urllib.request

import pytest

import s3_peer
from store_proxy import TcpRelay
from support.clients import twine
from support.dists import small_wheel
from support.nodes import CREDS, Server, run_marlith
from test_object_store import s3_env
from test_object_store_buckets import FAST, events

JSON = "application/vnd.pypi.simple.v1+json"
LEASE_TROUBLE = ("lease check failed; assuming follower", "bucket lease check timed out",
                 "lease lost; leader work stopped")


def fetch(node, path_or_url, accept=None, timeout=120):
    """(status, headers, body) of one GET; status None when the connection failed."""
    url = path_or_url if path_or_url.startswith("http") else node.url(path_or_url)
    req = urllib.request.Request(url, headers={"Accept": accept} if accept else {})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()
    except OSError:
        return None, {}, b""


def bucket_args(names, relay):
    return ["--buckets", ",".join(f"s3://{n}" for n in names), "--s3-endpoint-url", relay.url,
            "--s3-force-path-style", "--storage-prefix", "idx"]


def slow_node(marlith_bin, tmp_path, names, relay, latency):
    # Every call waits its answer time at least once at start-up, and a start-up is a few dozen calls.
    return Server(marlith_bin, tmp_path, *bucket_args(names, relay), *CREDS, *FAST, env_extra=s3_env(s3_peer.peer("moto")),
                  log_path=tmp_path / "serve.log", start_timeout=max(90, 60 * latency))


ROWS = [pytest.param(latency, buckets, id=f"{latency}s-{buckets}")
        for latency in (0.6, 1.2, 2.1, 2.5, 5.0) for buckets in (1, 2)]


@pytest.mark.parametrize("latency,buckets", ROWS)
def test_a_steadily_slow_store_is_waited_for_on_every_path(marlith_bin, tmp_path, latency, buckets):
    moto = s3_peer.peer("moto")
    names = [s3_peer.new_bucket(moto) for _ in range(buckets)]
    relay = TcpRelay(moto[0])
    relay.set_mode("delay", latency)  # from before the start, and for as long as the test runs
    node = slow_node(marlith_bin, tmp_path, names, relay, latency)
    try:
        status, headers, _ = fetch(node, "/ready")
        assert status == 200, (status, dict(headers), node.log()[-4000:])

        wheel = small_wheel(tmp_path, "slowstorepkg", "1.0")
        # A few dozen calls, and on two buckets the fan-out's grace: past twine's usual 2 minutes at 5 s.
        r = twine(node, [wheel], timeout=120 + 30 * latency)
        assert r.returncode == 0, r.stdout + r.stderr + node.log()[-4000:]

        deadline = time.monotonic() + 60 + 30 * latency
        while time.monotonic() < deadline:
            status, headers, body = fetch(node, "/simple/slowstorepkg/", JSON)
            # 503 with Retry-After while the worker has written one format of the new view, not yet the other.
            assert status in (200, 404) or (status == 503 and headers.get("Retry-After")), \
                (status, body[:300], node.log()[-4000:])
            if status == 200 and wheel.name in body.decode():
                break
        assert status == 200 and wheel.name in body.decode(), (status, body[:300], node.log()[-4000:])
        entry = next(f for f in json.loads(body)["files"] if f["filename"] == wheel.name)

        status, _, html = fetch(node, "/simple/slowstorepkg/", "text/html")
        assert status == 200 and wheel.name in html.decode(), (status, html[:300])
        url = entry["url"] if entry["url"].startswith("http") else node.url(entry["url"])
        status, _, got = fetch(node, url)
        assert status == 200 and got == wheel.read_bytes(), (status, len(got))
        status, _, meta = fetch(node, url.split("#")[0] + ".metadata")
        assert status == 200 and b"Name: slowstorepkg" in meta, (status, meta[:300])
        status, _, _ = fetch(node, "/ready")
        assert status == 200, status

        assert events(node, "lease acquired"), node.log()[-4000:]
        for trouble in LEASE_TROUBLE:
            assert not events(node, trouble), (trouble, node.log()[-4000:])
        assert not events(node, "bucket health probe timed out"), node.log()[-4000:]
        assert not events(node, "could not probe the bucket's conditional writes"), node.log()[-4000:]

        r = run_marlith(marlith_bin, tmp_path, "verify-index", "--data-dir", str(tmp_path / "verify"),
                        *bucket_args(names, relay), env_extra=s3_env(moto), timeout=120 + 60 * latency)
        assert r.returncode == 0, r.stdout + r.stderr
    finally:
        node.kill()
        relay.close()


def timed(node, path):
    started = time.monotonic()
    status, headers, _ = fetch(node, path, timeout=60)
    return status, headers, time.monotonic() - started


def stop_answering(relay, mode):
    if mode == "refuse":
        relay.down()
    else:
        relay.set_mode(mode)


def answer_again(relay, mode, latency):
    if mode == "refuse":
        relay.up()
    relay.set_mode("delay", latency)


SILENT = [(mode, buckets) for mode in ("hang", "refuse", "empty") for buckets in (1, 2)]


@pytest.mark.parametrize("mode,buckets", SILENT, ids=[f"{m}-{b}" for m, b in SILENT])
def test_a_slow_store_that_stops_answering_gets_503_within_a_few_answer_times(marlith_bin, tmp_path, mode, buckets):
    """The store has answered every call 0.6 s late; then it hangs, refuses, or closes
    each connection unanswered. Requests get 503 with Retry-After within a few of its
    answer times (not the store client's 30 s), and the node answers from it again once it
    does."""
    latency = 0.6
    moto = s3_peer.peer("moto")
    names = [s3_peer.new_bucket(moto) for _ in range(buckets)]
    relay = TcpRelay(moto[0])
    relay.set_mode("delay", latency)
    node = slow_node(marlith_bin, tmp_path, names, relay, latency)
    try:
        assert fetch(node, "/ready")[0] == 200
        stop_answering(relay, mode)
        for path in ["/ready", "/simple/neverasked/", "/simple/nottoo/index.json"]:
            status, headers, took = timed(node, path)
            assert status == 503, (path, status, node.log()[-3000:])
            assert headers.get("Retry-After") == "5", (path, dict(headers))
            assert took < 12, (path, took)  # a few answer times, or a scout's 8 s; not 30 s
        answer_again(relay, mode, latency)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and timed(node, "/ready")[0] != 200:
            time.sleep(0.2)
        assert timed(node, "/ready")[0] == 200, node.log()[-4000:]
        assert fetch(node, "/simple/neverasked/")[0] == 404
    finally:
        node.kill()
        relay.close()
