"""Large downloads from a local data directory, whole, by range and by HEAD, compared byte for
byte with the stored file, over HTTP/1.1 (where the kernel sends the file) and HTTP/2."""
import os
import subprocess

import pytest

from support.nodes import Server
from test_simple import seeded_data

SIZE = 9 * 1024 * 1024 + 12345  # more than two of the server's sendfile steps, not a round number


def fetch(url, proto, *args):
    """Returns (status, lower-cased headers, body bytes) of one curl request."""
    r = subprocess.run(["curl", "-sS", proto, "-D", "-", "-o", "/dev/stderr", *args, url], capture_output=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr[-2000:]
    head = [b for b in r.stdout.decode("latin-1").split("\r\n\r\n") if b.startswith("HTTP/")][-1].split("\r\n")
    headers = {}
    for line in head[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), value.strip())
    return int(head[0].split()[1]), headers, r.stderr


@pytest.fixture(scope="module")
def big(marlith_bin, tmp_path_factory):
    tmp = tmp_path_factory.mktemp("large")
    blob = tmp / "large-1.0.tar.gz"
    blob.write_bytes(os.urandom(SIZE))
    data = seeded_data(marlith_bin, tmp, [blob])
    stored = data / "packages" / "large" / blob.name
    assert stored.is_file(), list((data / "packages").rglob("*"))
    server = Server(marlith_bin, tmp, log_path=tmp / "serve.log")
    yield server, stored.read_bytes()
    server.kill()


@pytest.mark.parametrize("proto", ["--http1.1", "--http2-prior-knowledge"])
def test_whole_ranged_and_head_downloads_match_the_stored_file(big, proto):
    server, stored = big
    url = server.url("/files/large/large-1.0.tar.gz")

    status, headers, body = fetch(url, proto)
    assert status == 200 and headers["content-length"] == str(SIZE)
    assert body == stored

    for first, last in ((0, 0), (4 * 1024 * 1024 - 1, 8 * 1024 * 1024 + 1), (SIZE - 100, SIZE - 1)):
        status, headers, body = fetch(url, proto, "-H", f"Range: bytes={first}-{last}")
        assert status == 206, (first, last)
        assert headers["content-range"] == f"bytes {first}-{last}/{SIZE}"
        assert body == stored[first:last + 1], (first, last)

    status, headers, body = fetch(url, proto, "-H", "Range: bytes=-1000")
    assert status == 206 and body == stored[-1000:]

    # A range past the end is answered with an empty body of stated length, not in chunks.
    status, headers, body = fetch(url, proto, "-H", f"Range: bytes={SIZE}-")
    assert (status, headers["content-range"], body) == (416, f"bytes */{SIZE}", b"")
    assert headers["content-length"] == "0" and "transfer-encoding" not in headers

    status, headers, body = fetch(url, proto, "-I")
    assert status == 200 and headers["content-length"] == str(SIZE)
    assert stored[:64] not in body

    if proto != "--http1.1":
        return  # this curl fails to reuse a prior-knowledge HTTP/2 connection with any server
    # The connection stays usable after a body the kernel sent: two in one curl run.
    r = subprocess.run(["curl", "-sS", proto, "-o", "/dev/null", "-o", "/dev/null", "-w", "%{num_connects} ", url, url],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["1", "0"]
