"""Several `serve` nodes on one data directory elect one leader through the lease document."""
import json
import os
import signal
import socket
import subprocess
import time

import pytest

from marlith_server import free_port

LEASE = ("_leader", "lease.json")


class Node:
    """One `serve` process; its log goes to a file so a chatty node never blocks on a pipe."""

    def __init__(self, marlith_bin, tmp_path, data, name, ttl):
        self.port = free_port()
        self.log_path = tmp_path / f"{name}.log"
        env = {k: v for k, v in os.environ.items() if not k.startswith("MARLITH_")}
        env["HOME"] = str(tmp_path)
        env["MARLITH_LOG"] = "info,marlith::lease=debug"
        self.log_file = open(self.log_path, "w")
        self.proc = subprocess.Popen(
            [marlith_bin, "serve", "--data-dir", str(data), "--bind-addr", f"127.0.0.1:{self.port}",
             "--lease-ttl-secs", str(ttl), "--worker-interval-secs", "1"],
            cwd=tmp_path, env=env, stdout=subprocess.DEVNULL, stderr=self.log_file)
        deadline = time.monotonic() + 30
        while True:
            if self.proc.poll() is not None:
                pytest.fail(f"serve exited with {self.proc.returncode}: {self.log()}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if time.monotonic() > deadline:
                    self.proc.kill()
                    pytest.fail("serve did not start listening")
                time.sleep(0.05)

    @property
    def pid(self):
        return self.proc.pid

    def log(self):
        self.log_file.flush()
        return self.log_path.read_text()

    def stop(self, timeout=20):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout=timeout)
        return self.proc.returncode

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)
            self.proc.kill()
            self.proc.wait()
        self.log_file.close()


def read_lease(data):
    try:
        return json.loads(data.joinpath(*LEASE).read_text())
    except (FileNotFoundError, json.JSONDecodeError):
        return None


def holder_pid(lease):
    return int(lease["holder"].split("-")[0])


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    pytest.fail(f"timed out waiting for {what}")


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
    first = wait_for(lambda: live_lease(data, pids), 10, "a leader")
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
    second = wait_for(lambda: live_lease(data, others), 10, "a takeover")
    assert second["term"] > first["term"]
    successor = by_pid[holder_pid(second)]
    wait_for(lambda: "lease stolen (expired or bogus expiry)" in successor.log(), 5, "the take-over's log line")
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
    first = wait_for(lambda: live_lease(data, pids), 10, "a leader")
    leader = next(n for n in nodes if n.pid == holder_pid(first))
    other = next(n for n in nodes if n is not leader)
    assert leader.stop() == 0
    assert "lease released on shutdown" in leader.log()  # the process has ended: its log is complete
    lease = read_lease(data)
    assert lease["holder"] != first["holder"] or lease["expires-at"] == 0, lease
    second = wait_for(lambda: live_lease(data, {other.pid}), 5, "the other node to take the released lease")
    assert second["term"] == first["term"] + 1
