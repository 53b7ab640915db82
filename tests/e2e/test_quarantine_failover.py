"""A quarantine outlives the loss of a bucket: two nodes over two s3:// buckets
(moto_server, one each), a mirror project synced in and quarantined, then the first
bucket's store is stopped; after the nodes move to the second bucket and its audit has
run, the project's files are still refused on both nodes; and the set follows the status
that stays when two nodes change a project's status at once."""
import concurrent.futures
import json
import time

import s3_peer
from replication_peers import get_object, serve
from scripted_upstream import Project, Upstream, send
from store_proxy import HoldRelay
from support.clients import admin_call, get
from support.dists import small_wheel
from support.nodes import Moto, own_moto_or_skip
from support.waits import wait_for
from test_sync_sources import sync

QUARANTINED = "_advisories/quarantined.json"


def events(node, message):
    out = []
    for line in node.log().splitlines():
        try:
            event = json.loads(line)
        except ValueError:
            continue
        if event.get("message", (event.get("fields") or {}).get("message")) == message:
            out.append(event)
    return out


def swept_since_the_move(node):
    """A sweep finished after this node moved its writes to another bucket."""
    moved = False
    for line in node.log().splitlines():
        if '"selected bucket changed"' in line:
            moved = True
        elif moved and '"reconcile: sweep complete"' in line:
            return True
    return False


def test_a_quarantine_survives_the_loss_of_the_first_bucket(marlith_bin, tmp_path):
    m1, m2 = own_moto_or_skip(tmp_path), Moto(tmp_path)
    source = Upstream()
    nodes = []
    try:
        a, b = s3_peer.new_bucket(m1.info, "qa"), s3_peer.new_bucket(m2.info, "qb")
        for name in ("n1", "n2"):
            (tmp_path / name).mkdir()
            nodes.append(serve(marlith_bin, tmp_path / name, [a, b], "--quarantine-poll-secs", "1",
                               "--lease-ttl-secs", "2", "--log-format", "json",
                               default_url=m2.info[0], endpoints={a: m1.info[0]}))
        wheel = small_wheel(tmp_path, "qpkg", "1.0")
        source.add(Project("qpkg", files={wheel.name: wheel.read_bytes()}))
        run = sync(marlith_bin, tmp_path, source, nodes[0], "qpkg")
        assert run.returncode == 0, run.stderr
        path = f"/files/qpkg/{wheel.name}"
        for node in nodes:
            assert wait_for(lambda: get(node, path)[0] == 200, 10), node.log()[-3000:]

        quarantine = json.dumps({"status": "quarantined", "reason": "malware"}).encode()
        assert admin_call(nodes[0], "POST", "/project/qpkg/status", quarantine)[0] == 200
        for node in nodes:
            assert wait_for(lambda: get(node, path)[0] == 403, 10)
        held = json.loads(get_object(m2.info, b, "packages/qpkg/.project-status.json") or b"{}")
        assert held.get("status") == "quarantined", held

        m1.stop()  # the first bucket is lost
        assert wait_for(lambda: all(events(n, "selected bucket changed") for n in nodes), 60), \
            [n.log()[-2000:] for n in nodes]
        assert wait_for(lambda: any(swept_since_the_move(n) for n in nodes), 60), \
            [n.log()[-2000:] for n in nodes]
        assert b"qpkg" in (get_object(m2.info, b, QUARANTINED) or b"")
        time.sleep(2.5)  # past two polls of the shared set
        for node in nodes:
            assert get(node, path)[0] == 403, node.log()[-3000:]
    finally:
        for node in nodes:
            node.kill()
        source.close()
        m1.stop()
        m2.stop()


def test_a_relayed_upstream_status_reaches_both_buckets(marlith_bin, tmp_path):
    # The proxy relays the upstream's project status like any other status writer: the
    # peer bucket gets it too, or a failover would lift the quarantine.
    m = own_moto_or_skip(tmp_path)
    upstream = Upstream()
    node = None
    try:
        a, b = s3_peer.new_bucket(m.info, "ra"), s3_peer.new_bucket(m.info, "rb")
        wheel = small_wheel(tmp_path, "qproj", "1.0")
        project = upstream.add(Project("qproj", files={wheel.name: wheel.read_bytes()}))
        statuses = [{"status": "quarantined", "reason": "malware"}, {"status": "archived"}]
        for i, status in enumerate(statuses):
            def page(h, status=status):
                doc = json.loads(upstream.page_of(project))
                doc["project-status"] = status
                send(h, 200, json.dumps(doc).encode(), "application/vnd.pypi.simple.v1+json")
            project.page = page
            # A fresh node each time: the listing memo would hold the earlier status.
            (tmp_path / f"n{i}").mkdir()
            node = serve(marlith_bin, tmp_path / f"n{i}", [a, b], "--proxy-upstream", upstream.base,
                         "--allow-insecure-upstream", "--exclude-newer", "", "--reconcile-interval-secs", "3600",
                         default_url=m.info[0])
            # Past the boot audit, which would carry the status across on its own.
            assert wait_for(lambda: "reconcile: sweep complete" in node.log(), 30), node.log()[-2000:]
            assert get(node, "/simple/qproj/")[0] == 200
            for bucket in (a, b):
                held = lambda: json.loads(get_object(m.info, bucket, "packages/qproj/.project-status.json") or b"{}")
                assert wait_for(lambda: held().get("status") == status["status"], 10), (bucket, held())
                assert held().get("reason") == status.get("reason"), (bucket, held())
            node.kill()
            node = None
    finally:
        if node:
            node.kill()
        upstream.close()
        m.stop()


def test_racing_status_changes_leave_the_set_of_the_status_that_stays(marlith_bin, tmp_path):
    # Node a quarantines, node b deprecates a moment later: b's status stays, so the shared
    # set must not keep the project, whichever node's set update reaches the store last.
    # a's store answers its read of the set late, after b has finished.
    m = own_moto_or_skip(tmp_path)
    relay = HoldRelay(m.info[0])
    nodes = []
    try:
        bucket = s3_peer.new_bucket(m.info, "qr")
        for name, url in (("a", relay.url), ("b", m.info[0])):
            (tmp_path / name).mkdir()
            nodes.append(serve(marlith_bin, tmp_path / name, [bucket], "--quarantine-poll-secs", "3600",
                               "--reconcile-interval-secs", "3600", default_url=url))
        a, b = nodes
        # Past the leader's boot audit, which would repair the set on its own.
        assert wait_for(lambda: any("reconcile: sweep complete" in n.log() for n in nodes), 30), \
            [n.log()[-2000:] for n in nodes]
        quarantine = json.dumps({"status": "quarantined", "reason": "malware"}).encode()
        deprecate = json.dumps({"status": "deprecated"}).encode()
        relay.hold("GET", QUARANTINED)
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            first = pool.submit(admin_call, a, "POST", "/project/qrace/status", quarantine)
            assert relay.held.wait(20), a.log()[-2000:]
            assert admin_call(b, "POST", "/project/qrace/status", deprecate) == (200, b"")
            relay.release()
            assert first.result() == (200, b"")
        stored = json.loads(get_object(m.info, bucket, "packages/qrace/.project-status.json") or b"{}")
        assert stored.get("status") == "deprecated", stored
        shared = json.loads(get_object(m.info, bucket, QUARANTINED) or b"{}")
        assert "qrace" not in shared.get("quarantined", []), shared
    finally:
        for node in nodes:
            node.kill()
        relay.close()
        m.stop()
