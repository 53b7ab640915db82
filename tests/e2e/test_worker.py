"""Several `serve` nodes on one data directory, or on one bucket, elect one leader through
the lease document, and only the leader's views stand."""
import json
import signal
import time

import pytest

import s3_peer
from store_proxy import HoldRelay
from support.clients import project_files, twine
from support.dists import small_wheel
from support.nodes import CREDS, Server
from support.waits import wait_for, wait_until
from test_object_store import s3_env

LEASE = ("_leader", "lease.json")


class Node(Server):
    """One `serve` process of the fleet, logging to its own file."""

    def __init__(self, marlith_bin, tmp_path, data, name, ttl):
        super().__init__(marlith_bin, tmp_path, "--lease-ttl-secs", str(ttl), "--worker-interval-secs", "1",
                         data=data, log_path=tmp_path / f"{name}.log",
                         env_extra={"MARLITH_LOG": "info,marlith::lease=debug"})

    def stop(self, timeout=20):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout=timeout)
        return self.proc.returncode


def read_lease(data):
    try:
        return json.loads(data.joinpath(*LEASE).read_text())
    except (FileNotFoundError, json.JSONDecodeError):
        return None


def holder_pid(lease):
    return int(lease["holder"].split("-")[0])


@pytest.fixture
def cluster(marlith_bin, tmp_path):
    data = tmp_path / "data"
    nodes = []

    def start(count, ttl):
        for i in range(count):
            nodes.append(Node(marlith_bin, tmp_path, data, f"node{i}", ttl))
        return data, nodes

    yield start
    for node in nodes:
        node.kill()


def live_lease(data, pids):
    lease = read_lease(data)
    if lease and lease["expires-at"] >= int(time.time()) and holder_pid(lease) in pids:
        return lease
    return None


def leadership_claims(node):
    log = node.log()
    return log.count("lease acquired") + log.count("lease stolen")


def test_one_leader_takeover_and_step_down(cluster):
    data, nodes = cluster(3, ttl=2)
    pids = {n.pid for n in nodes}
    first = wait_until(lambda: live_lease(data, pids), "a leader", 10)
    by_pid = {n.pid: n for n in nodes}
    leader = by_pid[holder_pid(first)]

    # Exactly one leader: the lease stays with one holder and only it ever claimed it.
    end = time.monotonic() + 2.5
    while time.monotonic() < end:
        lease = read_lease(data)
        assert lease is not None and lease["holder"] == first["holder"], lease
        assert lease["expires-at"] >= int(time.time()) - 1
        time.sleep(0.1)
    assert [leadership_claims(n) for n in nodes].count(0) == 2

    leader.proc.send_signal(signal.SIGSTOP)
    others = pids - {leader.pid}
    second = wait_until(lambda: live_lease(data, others), "a takeover", 10)
    assert second["term"] > first["term"]
    successor = by_pid[holder_pid(second)]
    wait_until(lambda: "lease stolen (expired or bogus expiry)" in successor.log(), "the take-over's log line", 5)
    claims_before = leadership_claims(leader)

    leader.proc.send_signal(signal.SIGCONT)
    end = time.monotonic() + 3
    while time.monotonic() < end:
        lease = read_lease(data)
        assert lease is not None and lease["holder"] == second["holder"], lease
        assert lease["term"] == second["term"]
        time.sleep(0.1)
    assert leadership_claims(leader) == claims_before, leader.log()
    assert leader.proc.poll() is None


def test_graceful_stop_releases_the_lease(cluster):
    # A long lease: a successor can only lead this soon when the lease was given back.
    data, nodes = cluster(2, ttl=60)
    pids = {n.pid for n in nodes}
    first = wait_until(lambda: live_lease(data, pids), "a leader", 10)
    leader = next(n for n in nodes if n.pid == holder_pid(first))
    other = next(n for n in nodes if n is not leader)
    assert leader.stop() == 0
    assert "lease released on shutdown" in leader.log()  # the process has ended: its log is complete
    lease = read_lease(data)
    assert lease["holder"] != first["holder"] or lease["expires-at"] == 0, lease
    second = wait_until(lambda: live_lease(data, {other.pid}), "the other node to take the released lease", 5)
    assert second["term"] == first["term"] + 1


def test_a_stop_right_after_an_upload_leaves_no_view_stale(marlith_bin, tmp_path):
    import io
    import subprocess
    import tarfile
    data = tmp_path / "data"
    for i in range(3):
        project = f"stop-demo-{i}"
        sdist = tmp_path / f"{project}-1.0.tar.gz"
        info = f"Metadata-Version: 2.1\nName: {project}\nVersion: 1.0\n".encode()
        with tarfile.open(sdist, "w:gz") as t:
            member = tarfile.TarInfo(f"{project}-1.0/PKG-INFO")
            member.size = len(info)
            t.addfile(member, io.BytesIO(info))
        node = Server(marlith_bin, tmp_path, "--uploader-user", "up", "--uploader-pass", "up-pass", data=data,
                      log_path=tmp_path / f"serve{i}.log")
        try:
            r = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-u", "up:up-pass",
                                "-F", ":action=file_upload", "-F", f"name={project}", "-F", "version=1.0",
                                "-F", f"content=@{sdist}", node.url("/legacy/")],
                               capture_output=True, text=True, timeout=60)
            assert r.stdout == "200", r.stderr
            code, _, err = node.stop(signal.SIGTERM)
            assert code == 0, err
        finally:
            node.kill()
        # Read from the store with no node running: what the stopped node left behind.
        root = json.loads((data / "simple" / "index.json").read_text())
        names = {p["name"] for p in root["projects"]}
        assert {f"stop-demo-{k}" for k in range(i + 1)} <= names, (i, names)
        page = json.loads((data / "simple" / project / "index.json").read_text())
        assert [f["filename"] for f in page["files"]] == [sdist.name], (i, page)


def test_a_leader_that_loses_its_lease_mid_rebuild_writes_no_view(marlith_bin, tmp_path):
    """The leader's listing of the project it rebuilds answers late, with the one file the
    store held when asked; meanwhile the leader's lease calls fail, and a successor leads,
    takes a second upload and writes the view of both files. When the listing arrives, the
    old leader's rebuild, left running by its dropped pass, must not put back the view of
    the one file it listed."""
    moto = s3_peer.peer("moto")
    bucket = s3_peer.new_bucket(moto)
    relay = HoldRelay(moto[0])

    def s3_node(name, endpoint):
        return Server(marlith_bin, tmp_path, "--buckets", f"s3://{bucket}", "--s3-endpoint-url", endpoint,
                      "--s3-force-path-style", "--storage-prefix", "idx", *CREDS, "--lease-ttl-secs", "2",
                      # No audit reads the project's views beside the rebuild.
                      "--audit-on-boot", "false", env_extra={**s3_env(moto), "MARLITH_LOG": "info,marlith::lease=debug"},
                      log_path=tmp_path / f"{name}.log")

    def lease_pid():
        status, _, body = s3_peer.call(moto, "GET", f"/{bucket}/idx/_leader/lease.json")
        if status != 200:
            return None
        lease = json.loads(body)
        return holder_pid(lease) if lease["expires-at"] >= int(time.time()) else None

    def stored_view(ext):
        status, _, body = s3_peer.call(moto, "GET", f"/{bucket}/idx/simple/stalepkg/index.{ext}")
        return body.decode() if status == 200 else ""

    old = s3_node("old", relay.url)
    nodes = [old]
    try:
        wait_until(lambda: lease_pid() == old.pid, "the first node to lead", 15)
        new = s3_node("new", moto[0])
        nodes.append(new)
        (tmp_path / "w").mkdir()
        first, second = small_wheel(tmp_path / "w", "stalepkg", "1.0"), small_wheel(tmp_path / "w", "stalepkg", "2.0")

        # The old leader's listing of the project answers late, with the first file alone.
        relay.hold("GET", "prefix=idx%2Fpackages%2Fstalepkg%2F")
        r = twine(new, [first])
        assert r.returncode == 0, r.stdout + r.stderr
        assert relay.held.wait(15), "the leader never listed the project it rebuilds"
        relay.refuse("/idx/_leader/lease.json")
        wait_until(lambda: lease_pid() == new.pid, "the other node to take the lease over", 15)
        r = twine(new, [second])
        assert r.returncode == 0, r.stdout + r.stderr
        both = (first.name, second.name)
        wait_until(lambda: all(n in stored_view("json") for n in both), "the new leader's view of both files", 15)

        relay.release()
        # The late listing decides nothing: the rebuild writes no view and says why.
        wait_for(lambda: "leader lease lapsed" in old.log(), 8)
        time.sleep(1)
        for ext in ("html", "json"):
            view = stored_view(ext)
            assert all(n in view for n in both), (ext, view, old.log()[-3000:])
        assert "leader lease lapsed" in old.log(), old.log()[-3000:]
        relay.refuse(None)
        pages = wait_for(lambda: [project_files(n, "stalepkg") for n in nodes], 5)
        assert all(sorted(f["filename"] for f in p["files"]) == sorted(both) for p in pages), pages
    finally:
        for n in nodes:
            n.kill()
        relay.close()
