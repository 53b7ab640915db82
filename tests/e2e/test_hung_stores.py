"""Stores that refuse, hang, close with no answer or answer late, with the real binary:
the probes count each as failing, a failing bucket leaves the selection within a few
probes and comes back by itself, requests that need a bucket that is out answer 503 with
Retry-After at once instead of waiting out the store client, and a store that answers
late still has a leader that publishes, and never makes a project that exists answer 404."""
import base64
import subprocess
import time
import urllib.error
import urllib.request

import pytest

import s3_peer
from store_proxy import FailingPutRelay, TcpRelay
from support.clients import ADMIN, UP, curl_upload, twine
from support.dists import small_wheel
from support.nodes import CREDS, Server
from support.waits import wait_for
from test_object_store import s3_env
from test_object_store_buckets import FAST, events, field

# Two failed probes leave a bucket, one healthy second brings it back.
QUICK = ["--bucket-leave-failures", "2", "--bucket-return-healthy-secs", "1", "--fanout-grace-secs", "2"]


def timed_get(node, path, timeout=15):
    """(status, headers, seconds) of one GET, given up after `timeout` seconds (pip's 15):
    status None then."""
    started = time.monotonic()
    try:
        with urllib.request.urlopen(node.url(path), timeout=timeout) as r:
            return r.status, r.headers, time.monotonic() - started
    except urllib.error.HTTPError as e:
        return e.code, e.headers, time.monotonic() - started
    except OSError:
        return None, {}, time.monotonic() - started


def poke(node):
    """A request outside the health routes, answered without storage: probes keep running."""
    timed_get(node, "/simple/-/", timeout=5)
    return True


def upload(node, wheel, project, version):
    """One legacy upload with curl, no retries: (status line and headers, seconds)."""
    started = time.monotonic()
    fields = (":action=file_upload", f"name={project}", f"version={version}")
    r = curl_upload(node, wheel, wheel.name, UP, before=fields, output="/dev/null", curl_args=("-D", "-"), timeout=120)
    return r.stdout, time.monotonic() - started


def listed(node, project, filename):
    try:
        with urllib.request.urlopen(node.url(f"/simple/{project}/"), timeout=15) as r:
            return filename in r.read().decode()
    except OSError:
        return False


def break_relay(relay, mode):
    if mode == "refuse":
        relay.down()
    else:
        relay.set_mode(mode)


def mend_relay(relay, mode):
    if mode == "refuse":
        relay.up()
    else:
        relay.set_mode("pass")


PROBE_LINE = {"refuse": "bucket health probe failed", "hang": "bucket health probe timed out",
              "empty": "bucket health probe failed"}


def two_buckets(marlith_bin, tmp_path, relayed, *extra):
    """A node over two moto buckets; the first `relayed` of them reached through relays."""
    moto = s3_peer.peer("moto")
    names = [s3_peer.new_bucket(moto), s3_peer.new_bucket(moto)]
    relays = [TcpRelay(moto[0]) for _ in range(relayed)]
    config = tmp_path / "marlith.toml"
    config.write_text("".join(f'[serve.bucket."s3://{names[i]}"]\nendpoint-url = "{r.url}"\n'
                              for i, r in enumerate(relays)))
    node = Server(marlith_bin, tmp_path, "--config", str(config), "--buckets", ",".join(f"s3://{n}" for n in names),
                  "--s3-endpoint-url", moto[0], "--s3-force-path-style", "--storage-prefix", "idx", *CREDS, *FAST,
                  *QUICK, *extra, env_extra=s3_env(moto), log_path=tmp_path / "serve.log")
    return node, relays


@pytest.mark.parametrize("mode", ["refuse", "hang", "empty"])
def test_a_failing_first_bucket_leaves_the_selection_and_comes_back(marlith_bin, tmp_path, mode):
    node, (relay,) = two_buckets(marlith_bin, tmp_path, 1)
    try:
        first = small_wheel(tmp_path, "hungpkg", "1.0")
        r = twine(node, [first])
        assert r.returncode == 0, r.stdout + r.stderr
        assert wait_for(lambda: listed(node, "hungpkg", first.name), 20), node.log()[-3000:]

        break_relay(relay, mode)
        # Requests keep the probes running every cycle; the first bucket leaves the writes.
        assert wait_for(lambda: poke(node) and events(node, "selected bucket changed"), 30), node.log()[-4000:]
        # Other reads (the audit's) may count the failures that move it before a probe does.
        assert wait_for(lambda: poke(node) and events(node, PROBE_LINE[mode]), 15), node.log()[-4000:]
        assert not events(node, "bucket configuration/auth alarms (selection unchanged)"), node.log()[-4000:]
        assert not events(node, "bucket health probe alarm (selection unchanged)"), node.log()[-4000:]

        # Served from the healthy bucket (once its views are built there), never waiting on the other.
        assert wait_for(lambda: listed(node, "hungpkg", first.name), 20), node.log()[-4000:]
        status, _, took = timed_get(node, "/simple/hungpkg/")
        assert status == 200 and took < 10, (status, took)
        assert timed_get(node, "/ready")[0] == 200
        second = small_wheel(tmp_path, "hungpkg", "1.1")
        head, took = upload(node, second, "hungpkg", "1.1")
        assert head.startswith("HTTP/1.1 200"), head
        assert took < 10, took  # the bucket that is out is owed the file, not waited for

        mend_relay(relay, mode)
        assert wait_for(lambda: poke(node) and len(events(node, "selected bucket changed")) >= 2, 30), \
            node.log()[-4000:]
    finally:
        node.kill()
        relay.close()


@pytest.mark.parametrize("mode", ["hang", "empty"])
def test_while_every_bucket_is_out_requests_answer_503_with_retry_after_at_once(marlith_bin, tmp_path, mode):
    node, relays = two_buckets(marlith_bin, tmp_path, 2)
    try:
        assert timed_get(node, "/ready")[0] == 200
        for relay in relays:
            relay.set_mode(mode)
        line = PROBE_LINE[mode]

        # A lasting failure is logged once per bucket: the wait is for both lines and
        # the state the failed probes lead to.
        def both_out():
            poke(node)
            seen = {field(e, "bucket") for e in events(node, line)}
            return len(seen) == 2 and timed_get(node, "/ready")[0] == 503
        assert wait_for(both_out, 30), node.log()[-4000:]
        time.sleep(1.5)  # one more selection pass acts on the last probes

        # Names not asked before: nothing about them is remembered.
        for path in ["/ready", "/simple/neverasked/", "/simple/nottoo/index.json"]:
            status, headers, took = timed_get(node, path)
            assert status == 503, (path, status)
            assert headers.get("Retry-After") == "5", (path, dict(headers))
            assert took < 12, (path, took)  # 2 s, or 10 s for the one call that scouts; not 30 s
        head, took = upload(node, small_wheel(tmp_path, "outpkg", "1.0"), "outpkg", "1.0")
        assert head.startswith("HTTP/1.1 503"), head
        assert "retry-after: 5" in head.lower(), head
        assert took < 12, took

        for relay in relays:
            relay.set_mode("pass")
        assert wait_for(lambda: timed_get(node, "/ready")[0] == 200, 30), node.log()[-4000:]
    finally:
        node.kill()
        for relay in relays:
            relay.close()


def test_a_store_answering_late_keeps_a_leader_that_publishes(marlith_bin, tmp_path):
    moto = s3_peer.peer("moto")
    bucket = s3_peer.new_bucket(moto)
    relay = TcpRelay(moto[0])
    node = Server(marlith_bin, tmp_path, "--buckets", f"s3://{bucket}", "--s3-endpoint-url", relay.url,
                  "--s3-force-path-style", "--storage-prefix", "idx", *CREDS, *FAST, env_extra=s3_env(moto),
                  log_path=tmp_path / "serve.log")
    try:
        assert timed_get(node, "/ready")[0] == 200
        # Every answer 0.7 s late: a lease step (a read and a write) takes 1.4 s.
        relay.set_mode("delay", 0.7)
        first = small_wheel(tmp_path, "latepkg", "1.0")
        r = twine(node, [first])
        assert r.returncode == 0, r.stdout + r.stderr
        assert wait_for(lambda: listed(node, "latepkg", first.name), 60), node.log()[-4000:]
        assert not events(node, "bucket lease check timed out"), node.log()[-4000:]

        # Once listed, a project never answers 404 while the next upload is published.
        second = small_wheel(tmp_path, "latepkg", "1.1")
        statuses = []
        proc = subprocess.Popen(["curl", "-s", "-o", "/dev/null", "-u", f"{UP[0]}:{UP[1]}",
                                 "-F", ":action=file_upload", "-F", "name=latepkg", "-F", "version=1.1",
                                 "-F", f"content=@{second}", node.url("/legacy/")])
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            status, _, _ = timed_get(node, "/simple/latepkg/")
            statuses.append(status)
            if proc.poll() is not None and listed(node, "latepkg", second.name):
                break
        proc.wait(timeout=60)
        assert listed(node, "latepkg", second.name), node.log()[-4000:]
        assert 404 not in statuses, statuses
    finally:
        node.kill()
        relay.close()


# A node of one bucket has no other bucket to move to: while its store fails, requests
# that need it answer 503 with Retry-After soon after the probes have seen it fail,
# instead of waiting out the store client, and it comes back by itself. A store that
# only answers late is waited for.
ONE_BUCKET = [("refuse", 503), ("hang", 503), ("empty", 503), ("late", 200)]


@pytest.mark.parametrize("mode,want", ONE_BUCKET, ids=[m for m, _ in ONE_BUCKET])
def test_a_single_bucket_that_fails_answers_503_with_retry_after_and_comes_back(marlith_bin, tmp_path, mode, want):
    moto = s3_peer.peer("moto")
    bucket = s3_peer.new_bucket(moto)
    relay = TcpRelay(moto[0])
    node = Server(marlith_bin, tmp_path, "--buckets", f"s3://{bucket}", "--s3-endpoint-url", relay.url,
                  "--s3-force-path-style", "--storage-prefix", "idx", *CREDS, *FAST, *QUICK,
                  env_extra=s3_env(moto), log_path=tmp_path / "serve.log")
    try:
        assert timed_get(node, "/ready")[0] == 200
        if mode == "late":
            relay.set_mode("delay", 0.3)
        else:
            break_relay(relay, mode)
            probes = ("bucket health probe failed", "bucket health probe timed out")
            # Failed probes leave it, and its last answer lies five seconds back. A lasting
            # failure is logged once, so the wait is for the first line and the state it leads to.
            assert wait_for(lambda: poke(node) and any(events(node, p) for p in probes) and
                            timed_get(node, "/ready")[0] == 503, 40), node.log()[-4000:]

        # Names not asked before: nothing about them is remembered.
        for path in ["/ready", "/simple/neverasked/", "/simple/nottoo/index.json"]:
            status, headers, took = timed_get(node, path)
            if want == 503:
                assert status == 503, (path, status)
                assert headers.get("Retry-After") == "5", (path, dict(headers))
                assert took < 12, (path, took)  # 2 s, or 10 s for the one call that scouts; not 30 s
            else:
                assert status in (200, 404), (path, status)
        head, took = upload(node, small_wheel(tmp_path, "lonepkg", "1.0"), "lonepkg", "1.0")
        if want == 503:
            assert head.startswith("HTTP/1.1 503"), head
            assert "retry-after: 5" in head.lower(), head
            assert took < 12, took
        else:
            assert head.startswith("HTTP/1.1 200"), head

        mend_relay(relay, "refuse" if mode == "refuse" else "hang")
        assert wait_for(lambda: timed_get(node, "/ready")[0] == 200, 30), node.log()[-4000:]
        assert not events(node, "bucket health probe alarm (selection unchanged)"), node.log()[-4000:]
    finally:
        node.kill()
        relay.close()


def listing_status(node, project, accept):
    """The status curl gets for the project's page in one format, given up after pip's 15 s."""
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "15", "-H", f"Accept: {accept}",
                        node.url(f"/simple/{project}/")], capture_output=True, text=True, timeout=30)
    return int(r.stdout or 0)


def page(node, project):
    try:
        req = urllib.request.Request(node.url(f"/simple/{project}/"),
                                     headers={"Accept": "application/vnd.pypi.simple.v1+json"})
        with urllib.request.urlopen(req, timeout=15) as r:
            return r.read().decode()
    except OSError:
        return ""


FORMATS = ("text/html", "application/vnd.pypi.simple.v1+json")


@pytest.mark.parametrize("mode", ["delay", "empty"])
def test_a_late_or_failing_store_never_hides_a_project_that_exists(marlith_bin, tmp_path, mode):
    """Uploads and a yank run while the store answers late (past the probes' deadline) or
    closes every connection unanswered: each listing of the project is its page or a 503,
    never a 404, in either format, and once the store answers in time the page shows all."""
    moto = s3_peer.peer("moto")
    bucket = s3_peer.new_bucket(moto)
    relay = TcpRelay(moto[0])
    node = Server(marlith_bin, tmp_path, "--buckets", f"s3://{bucket}", "--s3-endpoint-url", relay.url,
                  "--s3-force-path-style", "--storage-prefix", "idx", *CREDS, *FAST, *QUICK, env_extra=s3_env(moto),
                  log_path=tmp_path / "serve.log")
    try:
        first = small_wheel(tmp_path, "slowpkg", "1.0")
        r = twine(node, [first])
        assert r.returncode == 0, r.stdout + r.stderr
        assert wait_for(lambda: first.name in page(node, "slowpkg"), 20), node.log()[-3000:]

        relay.set_mode(mode, 1.2)
        second = small_wheel(tmp_path, "slowpkg", "1.1")
        token = base64.b64encode(f"{ADMIN[0]}:{ADMIN[1]}".encode()).decode()
        writers = [
            subprocess.Popen(["curl", "-s", "-o", "/dev/null", "-m", "90", "-u", f"{UP[0]}:{UP[1]}",
                              "-F", ":action=file_upload", "-F", "name=slowpkg", "-F", "version=1.1",
                              "-F", f"content=@{second}", node.url("/legacy/")]),
            subprocess.Popen(["curl", "-s", "-o", "/dev/null", "-m", "90", "-X", "POST", "-H",
                              f"Authorization: Basic {token}", "--data-binary", "late",
                              node.url(f"/files/slowpkg/{first.name}/yank")]),
        ]
        statuses = []
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            statuses += [listing_status(node, "slowpkg", accept) for accept in FORMATS]
            if all(w.poll() is not None for w in writers) and len(statuses) >= 6:
                break
        for w in writers:
            w.wait(timeout=90)
        assert 404 not in statuses, statuses
        assert set(statuses) <= {200, 503}, statuses

        relay.set_mode("pass")
        if mode == "empty":
            # Nothing was written while the store answered nothing: upload and yank again.
            second = small_wheel(tmp_path, "slowpkg", "1.2")
            r = twine(node, [second])
            assert r.returncode == 0, r.stdout + r.stderr
            status = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-H",
                                     f"Authorization: Basic {token}", "--data-binary", "late",
                                     node.url(f"/files/slowpkg/{first.name}/yank")],
                                    capture_output=True, text=True, timeout=60).stdout
            assert status == "200", status

        def settled():
            text = page(node, "slowpkg")
            return second.name in text and '"yanked":"late"' in text
        assert wait_for(settled, 30), (page(node, "slowpkg"), node.log()[-4000:])
        assert all(listing_status(node, "slowpkg", accept) == 200 for accept in FORMATS)
    finally:
        node.kill()
        relay.close()


def test_a_view_missing_beside_its_other_format_answers_503_while_the_store_fails(marlith_bin, tmp_path):
    """One format's view is gone (as a crash between the worker's two writes leaves it) and
    the store then stops answering: the project still exists, so the missing format is a
    503 from what the node knows, never a 404."""
    moto = s3_peer.peer("moto")
    bucket = s3_peer.new_bucket(moto)
    relay = TcpRelay(moto[0])
    node = Server(marlith_bin, tmp_path, "--buckets", f"s3://{bucket}", "--s3-endpoint-url", relay.url,
                  "--s3-force-path-style", "--storage-prefix", "idx", "--index-cache-ttl-secs", "5",
                  "--audit-on-boot", "false", *CREDS, *FAST, *QUICK, env_extra=s3_env(moto),
                  log_path=tmp_path / "serve.log")
    try:
        wheel = small_wheel(tmp_path, "halfpkg", "1.0")
        r = twine(node, [wheel])
        assert r.returncode == 0, r.stdout + r.stderr
        assert wait_for(lambda: wheel.name in page(node, "halfpkg"), 20), node.log()[-3000:]
        # Once the worker has consumed the upload's markers (and with no audit sweep) nothing
        # should rewrite the view; it is deleted again should a late pass have rewritten it.
        assert wait_for(lambda: not s3_peer.keys(moto, bucket, "idx/_dirty/"), 20), node.log()[-3000:]
        view = "idx/simple/halfpkg/index.html"
        assert view in s3_peer.keys(moto, bucket, "idx/simple/halfpkg/")

        def html_missing():
            assert s3_peer.call(moto, "DELETE", f"/{bucket}/{view}")[0] == 204
            return listing_status(node, "halfpkg", "text/html") == 503
        assert wait_for(html_missing, 20), node.log()[-3000:]

        relay.set_mode("empty")
        statuses = [listing_status(node, "halfpkg", accept) for accept in FORMATS for _ in range(2)]
        assert 404 not in statuses, statuses
        assert set(statuses) <= {200, 503}, statuses
    finally:
        node.kill()
        relay.close()


def fleet_member(marlith_bin, tmp_path, moto, names, relay, n):
    """Node `n` over `names` (one or two moto buckets), the first reached through `relay`."""
    home = tmp_path / f"node{n}"
    home.mkdir(exist_ok=True)
    where = ["--s3-endpoint-url", relay.url]
    if len(names) > 1:
        config = tmp_path / "marlith.toml"
        config.write_text(f'[serve.bucket."s3://{names[0]}"]\nendpoint-url = "{relay.url}"\n')
        where = ["--config", str(config), "--s3-endpoint-url", moto[0]]
    return Server(marlith_bin, home, *where, "--buckets", ",".join(f"s3://{b}" for b in names),
                  "--s3-force-path-style", "--storage-prefix", "idx", *CREDS, *FAST, *QUICK, env_extra=s3_env(moto),
                  log_path=home / "serve.log")


# The first requests after the store falls silent, to a node that has not talked to it
# since start-up (a reader in a fleet): each is answered within about 2 s, a 503 with
# Retry-After when nothing else can answer it, never a wait for the store client.
FIRST_AFTER = [(mode, buckets) for mode in ("hang", "refuse", "empty") for buckets in (1, 2)]


@pytest.mark.parametrize("mode,buckets", FIRST_AFTER, ids=[f"{m}-{b}" for m, b in FIRST_AFTER])
def test_the_first_requests_after_a_store_falls_silent_answer_within_seconds(marlith_bin, tmp_path, mode, buckets):
    moto = s3_peer.peer("moto")
    names = [s3_peer.new_bucket(moto) for _ in range(buckets)]
    relay = TcpRelay(moto[0])
    writer = fleet_member(marlith_bin, tmp_path, moto, names, relay, 1)
    try:
        wheel = small_wheel(tmp_path, "quietpkg", "1.0")
        r = twine(writer, [wheel])
        assert r.returncode == 0, r.stdout + r.stderr
        assert wait_for(lambda: listed(writer, "quietpkg", wheel.name), 30), writer.log()[-3000:]
    finally:
        writer.kill()
    reader = fleet_member(marlith_bin, tmp_path, moto, names, relay, 2)
    try:
        time.sleep(2)  # start-up's own reads are over; no request has come
        break_relay(relay, mode)
        time.sleep(0.5)
        # With two buckets the other one may answer instead: the page, or that a name is unknown.
        for path, other in [("/simple/quietpkg/", 200), ("/simple/quietpkg/", 200), ("/ready", 200),
                            ("/simple/neverasked/", 404)]:
            status, headers, took = timed_get(reader, path)
            assert took < 4, (path, status, took)
            if status != other or buckets == 1:
                assert status == 503, (path, status)
                assert headers.get("Retry-After") == "5", (path, dict(headers))
        if buckets == 2:
            # The other bucket serves the page once the silent one has left the selection.
            assert wait_for(lambda: timed_get(reader, "/simple/quietpkg/")[0] == 200, 30), reader.log()[-4000:]
    finally:
        reader.kill()
        relay.close()


def test_a_write_bucket_whose_writes_all_fail_leaves_the_selection_and_comes_back(marlith_bin, tmp_path):
    """Two moto buckets, writes on the first; a proxy before it answers 500 InternalError to
    every PUT while its reads answer. The first bucket counts as failing, the writes move to
    the second and uploads land there; once PUTs go through again it takes writes back."""
    moto = s3_peer.peer("moto")
    names = [s3_peer.new_bucket(moto), s3_peer.new_bucket(moto)]
    relay = FailingPutRelay(moto[0])
    config = tmp_path / "marlith.toml"
    config.write_text(f'[serve.bucket."s3://{names[0]}"]\nendpoint-url = "{relay.url}"\n')
    node = Server(marlith_bin, tmp_path, "--config", str(config), "--buckets", ",".join(f"s3://{n}" for n in names),
                  "--s3-endpoint-url", moto[0], "--s3-force-path-style", "--storage-prefix", "idx", *CREDS, *FAST,
                  *QUICK, env_extra=s3_env(moto), log_path=tmp_path / "serve.log")
    try:
        first = small_wheel(tmp_path, "putfailpkg", "1.0")
        r = twine(node, [first])
        assert r.returncode == 0, r.stdout + r.stderr
        assert wait_for(lambda: listed(node, "putfailpkg", first.name), 20), node.log()[-3000:]

        relay.failing.set()
        # Uploads meet the failing writes; the failures move the write selection.
        second = small_wheel(tmp_path, "putfailpkg", "1.1")

        def landed():
            head, _ = upload(node, second, "putfailpkg", "1.1")
            return head.startswith("HTTP/1.1 200")
        assert wait_for(landed, 60, 0.5), node.log()[-4000:]
        assert events(node, "selected bucket changed"), node.log()[-4000:]
        assert any(k.endswith(second.name) for k in s3_peer.keys(moto, names[1], "idx/")), \
            s3_peer.keys(moto, names[1], "idx/")
        assert wait_for(lambda: listed(node, "putfailpkg", second.name), 30), node.log()[-4000:]
        assert not events(node, "bucket configuration/auth alarms (selection unchanged)"), node.log()[-4000:]

        relay.failing.clear()
        assert wait_for(lambda: poke(node) and len(events(node, "selected bucket changed")) >= 2, 60), \
            node.log()[-4000:]
        third = small_wheel(tmp_path, "putfailpkg", "1.2")
        head, _ = upload(node, third, "putfailpkg", "1.2")
        assert head.startswith("HTTP/1.1 200"), head
        # The write probe met the same failure every second: written once, not each time.
        assert len(events(node, "bucket health write probe failed")) <= 1, node.log()[-4000:]
        assert any(k.endswith(third.name) for k in s3_peer.keys(moto, names[0], "idx/")), \
            s3_peer.keys(moto, names[0], "idx/")
    finally:
        node.kill()
        relay.close()
