"""Several `serve` nodes on one data directory elect one leader through the lease document."""
import json
import signal
import time

import pytest

from support.nodes import Server
from support.waits import wait_until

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
