"""Shutdown while a slow download is in flight: the first SIGINT or SIGTERM lets it
finish within the shutdown limits; a second signal ends the process at once with 130."""
import hashlib
import os
import signal
import subprocess
import time

import pytest

from test_serve import Server
from test_simple import seeded_data

SIZE = 6 * 1024 * 1024
RATE = "1500K"  # about four seconds for the whole file, inside the ten-second limit


@pytest.fixture
def slow_download(marlith_bin, tmp_path):
    blob = tmp_path / "big-1.0.tar.gz"
    blob.write_bytes(os.urandom(SIZE))
    seeded_data(marlith_bin, tmp_path, [blob])
    server = Server(marlith_bin, tmp_path)
    out = tmp_path / "received"
    client = subprocess.Popen(["curl", "-sS", "--http1.1", "--limit-rate", RATE, "-o", str(out),
                               server.url("/files/big/big-1.0.tar.gz")], stderr=subprocess.PIPE)
    deadline = time.monotonic() + 10
    while not (out.exists() and out.stat().st_size > 0):
        assert time.monotonic() < deadline, "the download did not start"
        time.sleep(0.05)
    yield server, client, out, hashlib.sha256(blob.read_bytes()).hexdigest()
    client.kill()
    client.wait()
    server.kill()


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_first_signal_lets_the_download_finish(slow_download, sig):
    server, client, out, digest = slow_download
    started = time.monotonic()
    code, _, err = server.stop(sig, timeout=30)
    assert code == 0, err
    assert "shutting down" in err
    assert client.wait(timeout=10) == 0, client.stderr.read()
    assert hashlib.sha256(out.read_bytes()).hexdigest() == digest
    assert time.monotonic() - started < 14  # drain pause plus the stop limit


@pytest.mark.parametrize("first, second", [(signal.SIGINT, signal.SIGINT), (signal.SIGTERM, signal.SIGINT)])
def test_second_signal_cuts_the_download(slow_download, first, second):
    server, client, out, _ = slow_download
    server.proc.send_signal(first)
    time.sleep(0.5)
    assert server.proc.poll() is None
    started = time.monotonic()
    code, _, err = server.stop(second, timeout=10)
    assert code == 130, err
    assert "second signal received" in err
    assert time.monotonic() - started < 5
    assert client.wait(timeout=10) != 0
    assert out.stat().st_size < SIZE
