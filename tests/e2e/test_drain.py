"""Shutdown while a slow download is in flight: the first SIGINT or SIGTERM lets it
finish within the shutdown limits; a second signal ends the process at once with 130."""
import hashlib
import os
import signal
import socket
import threading
import time

import pytest

from support.nodes import Server
from test_simple import seeded_data

SIZE = 16 * 1024 * 1024
RATE = 3 * 1024 * 1024  # bytes per second: about five seconds, inside the shutdown limits


class SlowClient(threading.Thread):
    """One GET read at a fixed rate through a small receive buffer, so that most of the
    body is still on the server's side when the signal comes."""

    def __init__(self, port, path):
        super().__init__(daemon=True)
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        self.sock.connect(("127.0.0.1", port))
        self.sock.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        self.received = b""
        self.error = None

    def run(self):
        started = time.monotonic()
        try:
            while chunk := self.sock.recv(16 * 1024):
                self.received += chunk
                ahead = len(self.received) / RATE - (time.monotonic() - started)
                if ahead > 0:
                    time.sleep(ahead)
        except OSError as e:
            self.error = e
        finally:
            self.sock.close()

    def body(self):
        head, _, body = self.received.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200"), head
        return body


@pytest.fixture
def slow_download(marlith_bin, tmp_path):
    blob = tmp_path / "big-1.0.tar.gz"
    blob.write_bytes(os.urandom(SIZE))
    seeded_data(marlith_bin, tmp_path, [blob])
    server = Server(marlith_bin, tmp_path)
    client = SlowClient(server.port, "/files/big/big-1.0.tar.gz")
    client.start()
    deadline = time.monotonic() + 10
    while len(client.received) < 256 * 1024:
        assert time.monotonic() < deadline, "the download did not start"
        time.sleep(0.02)
    yield server, client, hashlib.sha256(blob.read_bytes()).hexdigest()
    server.kill()
    client.join(timeout=10)


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_first_signal_lets_the_download_finish(slow_download, sig):
    server, client, digest = slow_download
    started = time.monotonic()
    server.proc.send_signal(sig)
    time.sleep(0.5)
    assert server.proc.poll() is None, "the server left with the download in flight"
    _, err = server.proc.communicate(timeout=30)
    assert server.proc.returncode == 0, err
    assert "shutting down" in err
    client.join(timeout=10)
    assert not client.is_alive() and client.error is None, client.error
    took = time.monotonic() - started
    assert len(client.body()) == SIZE, f"the download was cut at {len(client.body())} bytes after {took:.1f} s"
    assert hashlib.sha256(client.body()).hexdigest() == digest
    assert took < 14  # drain pause plus the stop limit


@pytest.mark.parametrize("first, second", [(signal.SIGINT, signal.SIGINT), (signal.SIGTERM, signal.SIGINT)])
def test_second_signal_cuts_the_download(slow_download, first, second):
    server, client, _ = slow_download
    server.proc.send_signal(first)
    time.sleep(0.5)
    assert server.proc.poll() is None
    started = time.monotonic()
    code, _, err = server.stop(second, timeout=10)
    assert code == 130, err
    assert "second signal received" in err
    assert time.monotonic() - started < 5
    client.join(timeout=10)
    assert len(client.received) < SIZE
