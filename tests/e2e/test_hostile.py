"""Hostile clients against the real server, loopback only: each one's effect stays
bounded and the server keeps answering everyone else while it misbehaves."""
import hashlib
import http.client
import os
import re
import select
import selectors
import socket
import struct
import subprocess
import threading
import time

import pytest

import h2frames
from support import clients
from support.clients import basic
from support.held import hold_h2, hold_http1, raise_fd_limit, rss_kib
from support.nodes import Server

UPLOADER = ("up", "up-pass")
ADMIN = ("admin", "admin-pass")
BIG_BYTES = 32 * 1024 * 1024
IDLE_CONNECTIONS = 10_000


def call(port, method, path, body=b"", headers=None, source="127.0.0.1", timeout=10):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout, source_address=(source, 0))
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def multipart(fields, file_name=None, file_bytes=b""):
    return clients.multipart(fields, file_name, file_bytes, UPLOADER)


def upload(port, name, version, data):
    body, headers = multipart([("name", name.encode()), ("version", version.encode())], f"{name}-{version}.tar.gz",
                              data)
    return call(port, "POST", "/legacy/", body, headers, timeout=120)


@pytest.fixture(scope="module")
def node(marlith_bin, tmp_path_factory):
    tmp = tmp_path_factory.mktemp("hostile")
    # The server inherits the limit: ten thousand idle sockets need as many descriptors.
    limit = raise_fd_limit(IDLE_CONNECTIONS + 2048)
    (tmp / "spool").mkdir()
    s = Server(marlith_bin, tmp, "--uploader-user", UPLOADER[0], "--uploader-pass", UPLOADER[1],
               "--admin-user", ADMIN[0], "--admin-pass", ADMIN[1], "--spool-dir", str(tmp / "spool"),
               log_path=tmp / "serve.log")
    s.tmp = tmp
    # Where the hard limit is lower, as many as it allows (said in the output).
    s.idle = min(IDLE_CONNECTIONS, limit - 2048)
    big = os.urandom(1 << 20) * (BIG_BYTES >> 20)
    status, body = upload(s.port, "hostile-big", "1.0", big)
    assert status == 200, body
    status, body = upload(s.port, "hostile-small", "1.0", b"small bytes")
    assert status == 200, body
    s.big_sha = hashlib.sha256(big).hexdigest()
    deadline = time.monotonic() + 30
    while call(s.port, "GET", "/simple/hostile-small/")[0] != 200:
        assert time.monotonic() < deadline, "the worker never listed the upload"
        time.sleep(0.1)
    yield s
    s.kill()


class Prober(threading.Thread):
    """A well-behaved client asking for a page and a file every 100 ms."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port, self.stop, self.ok, self.failures = port, threading.Event(), 0, []

    def run(self):
        while not self.stop.is_set():
            for path in ("/simple/hostile-small/", "/files/hostile-small/hostile-small-1.0.tar.gz"):
                try:
                    status, body = call(self.port, "GET", path, timeout=15)
                    if status == 200:
                        self.ok += 1
                    else:
                        self.failures.append((path, status))
                except OSError as e:
                    self.failures.append((path, repr(e)))
            time.sleep(0.1)


def closed_by_server(sock, within):
    """True when the server closes the connection within `within` seconds."""
    sock.settimeout(within)
    try:
        while sock.recv(65536):
            pass
        return True
    except ConnectionResetError:
        return True
    except OSError:
        return False


def test_misbehaving_clients_all_at_once(node):
    """Slow-loris head, trickled body, never-read downloads, an HTTP/2 flow-control
    stall, rapid stream resets and ten thousand idle connections, together."""
    port = node.port
    baseline = rss_kib(node.pid)
    prober = Prober(port)
    prober.start()
    results = {}
    # The idle connections cost memory of their own: they open once both memory samples
    # of the unread bodies are taken, so those samples show only what the bodies hold.
    sampled = [threading.Event(), threading.Event()]

    def slow_loris():
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /simple/ HTTP/1.1\r\nHost: x\r\n")
        started = time.monotonic()
        try:
            while time.monotonic() - started < 40:
                s.sendall(b"X")
                time.sleep(1)
        except OSError:
            results["slow_loris_cut_after"] = time.monotonic() - started
        results["slow_loris_closed"] = closed_by_server(s, 5)
        s.close()

    def trickled_body():
        body, headers = multipart([("name", b"trickle"), ("version", b"1.0")], "trickle-1.0.tar.gz", b"t" * 4096)
        s = socket.create_connection(("127.0.0.1", port))
        head = "".join(f"{k}: {v}\r\n" for k, v in headers.items())
        s.sendall(f"POST /legacy/ HTTP/1.1\r\nHost: x\r\nContent-Length: {len(body)}\r\n{head}\r\n".encode())
        try:
            for i in range(12):
                s.sendall(body[i:i + 1])
                time.sleep(1)
        except OSError:
            pass
        results["trickle_spools_while_open"] = len(list((node.tmp / "spool").iterdir()))
        s.close()

    def never_read(count=4):
        socks = []
        for _ in range(count):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", port))
            s.sendall(b"GET /files/hostile-big/hostile-big-1.0.tar.gz HTTP/1.1\r\nHost: x\r\n\r\n")
            socks.append(s)
        time.sleep(12)
        results["never_read_rss_kib"] = rss_kib(node.pid)
        sampled[0].set()
        for s in socks:
            s.close()

    def h2_stall():
        s = h2frames.connect(port, window=0)
        s.sendall(b"".join(h2frames.request_headers(1 + 2 * i, "/files/hostile-big/hostile-big-1.0.tar.gz", "x")
                           for i in range(100)))
        time.sleep(12)
        results["h2_stall_rss_kib"] = rss_kib(node.pid)
        sampled[1].set()
        s.close()

    def rapid_reset():
        s = h2frames.connect(port)
        sent = 0
        try:
            for batch in range(50):
                out = b""
                for i in range(100):
                    stream = 1 + 2 * (batch * 100 + i)
                    out += h2frames.request_headers(stream, "/simple/hostile-small/", "x")
                    out += h2frames.frame(h2frames.RST_STREAM, 0, stream, struct.pack(">I", 8))
                s.sendall(out)
                sent += 100
        except OSError:
            pass
        results["rapid_reset_sent"] = sent
        s.settimeout(3)
        frames = h2frames.read_frames(s)
        results["rapid_reset_goaway"] = any(f[0] == h2frames.GOAWAY for f in frames)
        s.close()

    def idle_connections():
        for event in sampled:
            event.wait(60)
        socks = []
        for _ in range(node.idle):
            try:
                socks.append(socket.create_connection(("127.0.0.1", port), timeout=10))
            except OSError as e:
                results["idle_connect_error"] = repr(e)
                break
        results["idle_opened"] = len(socks)
        status, _ = call(port, "GET", "/simple/hostile-small/")
        results["answer_beside_idle"] = status
        # The head timeout closes them all; count the ones still open after a generous wait.
        sel = selectors.DefaultSelector()
        for s in socks:
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ)
        open_left, deadline = len(socks), time.monotonic() + 40
        while open_left and time.monotonic() < deadline:
            for key, _ in sel.select(timeout=1):
                sel.unregister(key.fileobj)
                key.fileobj.close()
                open_left -= 1
        results["idle_left_open"] = open_left
        for key in list(sel.get_map().values()):
            key.fileobj.close()

    threads = [threading.Thread(target=f) for f in (slow_loris, trickled_body, never_read, h2_stall, rapid_reset,
                                                    idle_connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=90)
    prober.stop.set()
    prober.join()
    print(f"\nhostile: {node.idle} idle connections; baseline RSS {baseline} KiB, {results}, prober ok={prober.ok} failures={prober.failures[:5]}")
    assert node.proc.poll() is None, "the server died"
    assert not prober.failures, prober.failures[:10]
    assert prober.ok > 20
    assert results["slow_loris_closed"], results
    assert results["idle_opened"] == node.idle, results
    assert results["answer_beside_idle"] == 200, results
    assert results["idle_left_open"] == 0, results
    assert results["rapid_reset_sent"] > 0
    # Neither a stalled HTTP/2 reader nor unread downloads make the server hold the file.
    for key in ("never_read_rss_kib", "h2_stall_rss_kib"):
        assert results[key] - baseline < 4 * BIG_BYTES // 1024, (key, results[key], baseline)
    # What the trickled upload spooled is gone once its client went away.
    deadline = time.monotonic() + 15
    while list((node.tmp / "spool").iterdir()) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert list((node.tmp / "spool").iterdir()) == []
    status, body = call(port, "GET", "/files/hostile-big/hostile-big-1.0.tar.gz", timeout=60)
    assert status == 200 and hashlib.sha256(body).hexdigest() == node.big_sha


def raw_exchange(port, data, timeout=10):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(data)
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            out += chunk
            if b"\r\n\r\n" in out:
                head, _, rest = out.partition(b"\r\n\r\n")
                length = [int(l.split(b":")[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")]
                if length and len(rest) >= length[0]:
                    break
        return out
    except (ConnectionResetError, socket.timeout):
        return out
    finally:
        s.close()


HEADER_CASES = [
    ("one field of 40 KiB", b"GET /simple/ HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 40 * 1024 + b"\r\n\r\n", b" 431 "),
    # Many small fields are taken as they arrive, over several reads: the cap still counts them all.
    ("640 fields, 64 KiB", b"GET /simple/ HTTP/1.1\r\nHost: x\r\n" + b"".join(b"X-F%d: %s\r\n" % (i, b"b" * 90)
                                                                            for i in range(640)) + b"\r\n", b" 431 "),
    # A request line past the cap is a target too long to take, not a head too large.
    ("a request line of 40 KiB", b"GET /simple/" + b"c" * 40 * 1024 + b" HTTP/1.1\r\nHost: x\r\n\r\n", b" 414 "),
    ("a request target of 100 KB", b"GET /simple/" + b"c" * 100_000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", b" 414 "),
    ("a short line and 40 KiB of fields", b"GET /simple/ HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 40 * 1024
     + b"\r\n\r\n", b" 431 "),
    ("a field name with a space", b"GET /simple/ HTTP/1.1\r\nHost: x\r\nX A: 1\r\n\r\n", b" 400 "),
]


@pytest.mark.parametrize("label,data,want", HEADER_CASES, ids=[c[0] for c in HEADER_CASES])
def test_header_caps(node, label, data, want):
    out = raw_exchange(node.port, data)
    assert out.split(b"\r\n", 1)[0].find(want) > 0, out[:200]
    assert call(node.port, "GET", "/simple/hostile-small/")[0] == 200


NEXT = b"GET /simple/hostile-small/ HTTP/1.1\r\nHost: x\r\n\r\n"
CHUNKS = b"3\r\nabc\r\n0\r\n\r\n"
# A head whose body length or host is in doubt gets one answer and the connection ends:
# the bytes after it (a second request) are never answered. What is sound stays served.
FRAMING_CASES = [
    ("an unknown coding", b"POST /legacy/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n", [400]),
    ("identity", b"POST /legacy/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n", [400]),
    ("chunked, identity", b"POST /legacy/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
     [400]),
    ("a coding under chunked",
     b"POST /legacy/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + CHUNKS, [501]),
    ("chunked in HTTP/1.0", b"POST /legacy/ HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + CHUNKS, [400]),
    ("a length and a coding",
     b"POST /legacy/ HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n" + CHUNKS,
     [400]),
    ("the coding twice", b"POST /legacy/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\n" + CHUNKS, [400]),
    ("no host", b"GET /simple/ HTTP/1.1\r\n\r\n", [400]),
    ("two hosts", b"GET /simple/ HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", [400]),
    ("a host that is no host", b"GET /simple/ HTTP/1.1\r\nHost: x y\r\n\r\n", [400]),
    # Answered as one chunked request (an unread body of unknown length then ends the connection).
    ("chunked", b"POST /legacy/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + CHUNKS, [401]),
    ("one host", b"GET /simple/hostile-small/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", [200, 200]),
    # A later minor version is spoken to as 1.1; a later major one is not spoken at all.
    ("HTTP/1.2", b"GET /simple/hostile-small/ HTTP/1.2\r\nHost: x\r\n\r\n", [200, 200]),
    ("HTTP/1.9 without a host", b"GET /simple/hostile-small/ HTTP/1.9\r\n\r\n", [400]),
    ("HTTP/3.0", b"GET /simple/hostile-small/ HTTP/3.0\r\nHost: x\r\n\r\n", [505]),
    ("an absolute target", b"GET http://x/simple/hostile-small/ HTTP/1.1\r\nHost: y\r\n\r\n", [200, 200]),
    ("an absolute target whose authority is no host",
     b"GET http://a b/simple/hostile-small/ HTTP/1.1\r\nHost: y\r\n\r\n", [400]),
    ("an absolute target of another scheme", b"GET ftp://x/simple/ HTTP/1.1\r\nHost: x\r\n\r\n", [400]),
]


def read_to_close(port, data, timeout=10):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(data)
        out = b""
        while chunk := s.recv(65536):
            out += chunk
        return out
    finally:
        s.close()


@pytest.mark.parametrize("label,head,want", FRAMING_CASES, ids=[c[0] for c in FRAMING_CASES])
def test_framing_and_host_in_doubt(node, label, head, want):
    # The last request closes the connection when nothing before it did.
    out = read_to_close(node.port, head + NEXT.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n"))
    statuses = [int(code) for code in re.findall(rb"HTTP/1\.[01] (\d{3}) ", out)]
    assert statuses == want, out[:400]


# The authority of an absolute-form target is the request's host; its Host field is not.
def test_an_absolute_target_names_the_host(node):
    out = read_to_close(node.port, b"GET http://named.example:8080/ HTTP/1.1\r\n"
                                   b"Host: other.example\r\nConnection: close\r\n\r\n")
    assert out.startswith(b"HTTP/1.1 200 "), out[:300]
    assert b"named.example:8080" in out and b"other.example" not in out, out[-2000:]


CHUNK_CASES = [
    ("a size that is no number", b"zz\r\n"),
    ("a good chunk, then a size past 64 bits", b"5\r\n--hos\r\n" + b"f" * 20 + b"\r\n"),
    ("a chunk that overruns its size", b"2\r\n--hostile\r\n"),
]


@pytest.mark.parametrize("label,chunks", CHUNK_CASES, ids=[c[0] for c in CHUNK_CASES])
@pytest.mark.parametrize("method,path", [("POST", "/legacy/"), ("PUT", "/sync/cursors")])
def test_a_bad_chunked_upload_is_named_as_such(node, label, chunks, method, path):
    _, headers = multipart([("name", b"chunky")])
    if path == "/sync/cursors":
        headers["Authorization"] = basic(ADMIN)
    head = "".join(f"{k}: {v}\r\n" for k, v in headers.items())
    logged_before = access_statuses(node, method, path)
    out = read_to_close(node.port, f"{method} {path} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n{head}"
                                   "\r\n".encode() + chunks)
    assert out.startswith(b"HTTP/1.1 400 "), out[:300]
    assert b"bad chunked encoding" in out, out[:400]
    # It went out through the layers, and the access log records it as sent.
    assert b"x-content-type-options: nosniff" in out.split(b"\r\n\r\n")[0].lower(), out[:400]
    deadline = time.monotonic() + 5
    while len(access_statuses(node, method, path)) == len(logged_before) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert access_statuses(node, method, path)[len(logged_before):] == ["400"]


def test_rapid_reset_is_told_to_calm_down(node):
    s = h2frames.connect(node.port)
    try:
        for batch in range(30):
            s.sendall(b"".join(h2frames.request_headers(1 + 2 * (batch * 100 + i), "/simple/hostile-small/", "x")
                               + h2frames.frame(h2frames.RST_STREAM, 0, 1 + 2 * (batch * 100 + i),
                                                struct.pack(">I", 8)) for i in range(100)))
    except OSError:
        pass
    s.settimeout(5)
    frames = h2frames.read_frames(s, limit_bytes=64 << 20, until=lambda fs: any(f[0] == h2frames.GOAWAY for f in fs))
    s.close()
    codes = [struct.unpack(">I", f[3][4:8])[0] for f in frames if f[0] == h2frames.GOAWAY]
    assert codes == [0x0b], codes  # ENHANCE_YOUR_CALM
    assert call(node.port, "GET", "/simple/hostile-small/")[0] == 200


def test_http2_needs_no_host(node):
    r = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--http2-prior-knowledge",
                        f"http://127.0.0.1:{node.port}/simple/hostile-small/"], capture_output=True, text=True,
                       timeout=30)
    assert r.stdout == "200", r.stdout + r.stderr


def test_http2_header_list_past_the_cap(node):
    s = h2frames.connect(node.port)
    big = [("x-big-%d" % i, "v" * 1000) for i in range(40)]
    s.sendall(h2frames.request_headers(1, "/simple/", "x", extra=big))
    s.settimeout(5)
    frames = h2frames.read_frames(s)
    s.close()
    # Either a 431 answer on the stream or a reset of it; never a served page.
    kinds = {f[0] for f in frames if f[2] == 1}
    assert kinds & {h2frames.HEADERS, h2frames.RST_STREAM}, frames[:5]
    assert h2frames.DATA not in kinds or any(b"431" in f[3] for f in frames), frames[:5]


def goaways(frames):
    """(last stream, error code, debug data) of each GOAWAY among `frames`."""
    return [(struct.unpack(">I", f[3][:4])[0] & 0x7FFFFFFF, struct.unpack(">I", f[3][4:8])[0], f[3][8:])
            for f in frames if f[0] == h2frames.GOAWAY]


def answered(frames, stream):
    return any(f[2] == stream and f[1] & h2frames.END_STREAM for f in frames)


def open_block(stream):
    """A request's HEADERS frame whose header block goes on in CONTINUATION frames."""
    block = h2frames.header_block([(":method", "GET"), (":scheme", "http"), (":path", "/simple/"),
                                   (":authority", "x")])
    return h2frames.frame(h2frames.HEADERS, h2frames.END_STREAM, stream, block)


def continuation_flood(s):
    try:
        s.sendall(open_block(3))
        for _ in range(200):
            s.sendall(h2frames.frame(h2frames.CONTINUATION, 0, 3))
            time.sleep(0.05)
    except OSError:
        pass


def block_left_open(s):
    s.sendall(open_block(3))


def field_past_the_decoder(s):
    s.sendall(h2frames.request_headers(3, "/simple/", "x", extra=[("x-big", "v" * 200_000)]))


ENHANCE_YOUR_CALM, COMPRESSION_ERROR = 0x0B, 0x09

# How an HTTP/2 connection ends when its client misbehaves after one good request on
# stream 1: a GOAWAY whose code names the cause and whose last stream is the last one
# taken (1), so the client knows stream 3 was not.
H2_ENDINGS = [
    ("CONTINUATION frames every 50 ms", continuation_flood, ENHANCE_YOUR_CALM),
    ("a header block left open past the header limit", block_left_open, ENHANCE_YOUR_CALM),
    ("a 200 KB field the decoder cannot take", field_past_the_decoder, COMPRESSION_ERROR),
]


@pytest.mark.parametrize("label,misbehave,code", H2_ENDINGS, ids=[c[0] for c in H2_ENDINGS])
def test_http2_endings_name_their_cause(node, label, misbehave, code):
    s = h2frames.connect(node.port, timeout=20)
    try:
        s.sendall(h2frames.request_headers(1, "/simple/hostile-small/", "x"))
        frames = h2frames.read_frames(s, until=lambda fs: answered(fs, 1))
        assert answered(frames, 1), frames[:5]
        sender = threading.Thread(target=misbehave, args=(s,), daemon=True)
        sender.start()
        frames = h2frames.read_frames(s, limit_bytes=64 << 20, until=lambda fs: goaways(fs))
    finally:
        s.close()
    ends = goaways(frames)
    assert ends and ends[0][:2] == (1, code), (label, ends)
    assert ends[0][2], (label, ends)  # the debug data says what happened
    assert call(node.port, "GET", "/simple/hostile-small/")[0] == 200


def test_http2_header_list_past_the_cap_that_decodes_gets_431(node):
    """Like HTTP/1.1's answer to a head past the cap: 431 on the stream, and the
    connection goes on (the block is decoded, so the compression state holds)."""
    s = h2frames.connect(node.port)
    try:
        big = [("x-big-%d" % i, "v" * 1000) for i in range(200)]  # about 200 KB
        s.sendall(h2frames.request_headers(1, "/simple/", "x", extra=big))
        frames = h2frames.read_frames(s, until=lambda fs: answered(fs, 1) or goaways(fs))
        assert not goaways(frames), goaways(frames)
        assert answered(frames, 1) and not any(f[0] == h2frames.RST_STREAM for f in frames), frames[:5]
        s.sendall(h2frames.request_headers(3, "/simple/hostile-small/", "x"))
        frames = h2frames.read_frames(s, until=lambda fs: answered(fs, 3))
        assert answered(frames, 3) and not goaways(frames), frames[:5]
    finally:
        s.close()
    status, _ = call(node.port, "GET", "/simple/", headers={f"x-big-{i}": "v" * 1000 for i in range(200)})
    assert status == 431


def trickle_until_closed(port, first, more, every, within):
    """Sends `first`, then `more` every `every` seconds: seconds until the server closes
    the connection, None when it is still open after `within` seconds."""
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    started = time.monotonic()
    try:
        s.sendall(first)
        while time.monotonic() - started < within:
            ready, _, _ = select.select([s], [], [], every)
            if ready:
                try:
                    if not s.recv(65536):
                        return time.monotonic() - started
                except OSError:
                    return time.monotonic() - started
                continue
            try:
                s.sendall(more)
            except OSError:
                return time.monotonic() - started
        return None
    finally:
        s.close()


def h2_open_block(extra_flags=0):
    """The preface, then a request's HEADERS frame that leaves its header block open."""
    block = h2frames.header_block([(":method", "GET"), (":scheme", "http"), (":path", "/simple/"),
                                   (":authority", "x")])
    return (h2frames.PREFACE + h2frames.settings()
            + h2frames.frame(h2frames.HEADERS, h2frames.END_STREAM | extra_flags, 1, block))


# A request head that never ends is cut off at the one header limit (10 s) whatever the
# protocol; each trickle keeps the connection busy, so no idle limit is what ends it, and
# the HTTP/2 ones stay under any cap on the count of CONTINUATION frames.
HEAD_TRICKLES = [
    ("http/1.1, a byte of a field a second", b"GET /simple/ HTTP/1.1\r\nHost: x\r\nX-Slow: ", b"a", 1),
    ("h2, empty CONTINUATION frames", h2_open_block(), h2frames.frame(h2frames.CONTINUATION, 0, 1), 4),
    ("h2, CONTINUATION frames of one field each", h2_open_block(),
     h2frames.frame(h2frames.CONTINUATION, 0, 1, h2frames.header_block([("x-slow", "a")])), 4),
]


def test_trickled_request_heads_meet_one_header_limit(node):
    took = {}

    def run(label, first, more, every):
        took[label] = trickle_until_closed(node.port, first, more, every, 40)
    threads = [threading.Thread(target=run, args=case) for case in HEAD_TRICKLES]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    for label, _, _, _ in HEAD_TRICKLES:
        assert took[label] is not None and took[label] < 15, (label, took)
    assert call(node.port, "GET", "/simple/hostile-small/")[0] == 200


HELD_BOUND = 512  # upload bodies the node reads at once


def refused_http1(socks):
    """How many of the held uploads were answered 503 with Retry-After; none of them anything else."""
    time.sleep(1)
    refused = 0
    for s in socks:
        s.setblocking(False)
        try:
            got = s.recv(65536)
        except BlockingIOError:
            continue
        assert got.startswith(b"HTTP/1.1 503 ") and b"\r\nretry-after: " in got.lower(), got[:300]
        refused += 1
    return refused


def refused_h2(socks):
    refused = 0
    for s in socks:
        s.settimeout(1)
        frames = h2frames.read_frames(s)
        answers = [f[3] for f in frames if f[0] == h2frames.DATA]
        assert all(b"Too many uploads in progress" in a for a in answers), answers[:3]
        refused += len(answers)
    return refused


def settle_rss(pid):
    time.sleep(1.5)
    return rss_kib(pid)


# Uploads whose bodies arrive slowly are held up to the bound, whatever the protocol;
# past it a new one is answered 503 with Retry-After, and each one held costs the node
# a bounded amount of memory (its body is read in pieces of at most 64 KiB).
@pytest.mark.parametrize("proto", ["http/1.1", "h2"])
def test_held_upload_bodies_are_bounded(node, proto):
    baseline = settle_rss(node.pid)
    if proto == "http/1.1":
        held = hold_http1(node.port, HELD_BOUND, UPLOADER)
    else:
        held = hold_h2(node.port, HELD_BOUND, UPLOADER, 64)
    try:
        holding = settle_rss(node.pid)
        per_held = (holding - baseline) / HELD_BOUND
        print(f"\n{proto}: {HELD_BOUND} held uploads, RSS {baseline} -> {holding} KiB, {per_held:.1f} KiB each")
        assert per_held < 160, (baseline, holding)
        more = hold_http1(node.port, 40, UPLOADER) if proto == "http/1.1" else hold_h2(node.port, 40, UPLOADER, 40)
        try:
            refused = refused_http1(more) if proto == "http/1.1" else refused_h2(more)
            assert refused == 40, refused
        finally:
            for s in more:
                s.close()
        assert (refused_http1(held) if proto == "http/1.1" else refused_h2(held)) == 0
    finally:
        for s in held:
            s.close()
    # Once those clients are gone their places are free again.
    deadline = time.monotonic() + 15
    while upload(node.port, "held-after", "1.0" if proto == "h2" else "2.0", b"after")[0] != 200:
        assert time.monotonic() < deadline
        time.sleep(0.5)


@pytest.fixture(scope="module")
def stall_node(marlith_bin, tmp_path_factory):
    """A node whose request-body idle limit is 300 ms."""
    tmp = tmp_path_factory.mktemp("stall")
    (tmp / "spool").mkdir()
    s = Server(marlith_bin, tmp, "--uploader-user", UPLOADER[0], "--uploader-pass", UPLOADER[1],
               "--spool-dir", str(tmp / "spool"), env_extra={"MARLITH_FAULT_BODY_IDLE_MS": "300"},
               log_path=tmp / "serve.log")
    s.tmp = tmp
    yield s
    s.kill()


def stalled_upload(sent):
    """An upload of 4 MiB: its head, the body's first bytes up to `sent` bytes of the file, the declared length."""
    body, headers = multipart([("name", b"stall"), ("version", b"1.0")], "stall-1.0.tar.gz", b"\0" * (4 << 20))
    cut = body.index(b"\0" * 64) + sent
    return headers, body[:cut], len(body)


def ended(frames, stream):
    return any(f[2] == stream and (f[0] == h2frames.RST_STREAM or f[1] & h2frames.END_STREAM) for f in frames)


STALLS = [("http/1.1", 0), ("http/1.1", 2 << 20), ("h2", 0), ("h2", 30_000)]


# An upload whose body stops arriving is answered 408 at the idle limit over either
# protocol, not held for the route's time limit, and what it held is given back; over
# HTTP/2 only its stream ends: another one on the connection is served, and the
# connection goes on serving.
@pytest.mark.parametrize("proto,sent", STALLS, ids=[f"{p}-{n}" for p, n in STALLS])
def test_stalled_upload_bodies_are_cut_off_with_408(stall_node, proto, sent):
    headers, first, length = stalled_upload(sent)
    logged_before = access_statuses(stall_node, "POST", "/legacy/")
    if proto == "http/1.1":
        s = socket.create_connection(("127.0.0.1", stall_node.port), timeout=10)
        head = "".join(f"{k}: {v}\r\n" for k, v in headers.items())
        s.sendall(f"POST /legacy/ HTTP/1.1\r\nHost: x\r\nContent-Length: {length}\r\n{head}\r\n".encode() + first)
        got = b""
        while chunk := s.recv(65536):
            got += chunk
        s.close()
        assert got.startswith(b"HTTP/1.1 408 "), got[:200]
        assert b"request body timed out" in got, got[:400]
        # It went out through the layers, like any other answer.
        assert b"x-content-type-options: nosniff" in got.split(b"\r\n\r\n")[0].lower(), got[:400]
    else:
        s = h2frames.connect(stall_node.port)
        extra = [(k.lower(), v) for k, v in headers.items()] + [("content-length", str(length))]
        s.sendall(h2frames.request_headers(1, "/legacy/", "x", method="POST", end_stream=False, extra=extra))
        for at in range(0, len(first), h2frames.MAX_FRAME):
            s.sendall(h2frames.frame(h2frames.DATA, 0, 1, first[at:at + h2frames.MAX_FRAME]))
        s.sendall(h2frames.request_headers(3, "/simple/", "x"))
        frames = h2frames.read_frames(s, until=lambda fs: ended(fs, 3) and any(
            f[2] == 1 and f[0] == h2frames.RST_STREAM for f in fs))
        answer = b"".join(f[3] for f in frames if f[2] == 1 and f[0] == h2frames.DATA)
        assert b"request body timed out" in answer, frames[:8]
        assert any(f[2] == 1 and f[0] == h2frames.RST_STREAM for f in frames), frames[:8]
        assert not any(f[2] == 3 and f[0] == h2frames.RST_STREAM for f in frames), frames[:8]
        assert ended(frames, 3), frames[:8]
        s.sendall(h2frames.request_headers(5, "/simple/", "x"))
        frames = h2frames.read_frames(s, until=lambda fs: ended(fs, 5))
        s.close()
        assert any(f[2] == 5 and f[0] == h2frames.DATA and f[1] & h2frames.END_STREAM for f in frames), frames[:8]
    # The spooled part of the upload is gone with it.
    deadline = time.monotonic() + 5
    while list((stall_node.tmp / "spool").iterdir()) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert list((stall_node.tmp / "spool").iterdir()) == []
    # The access log records the 408 the client got, not what the upload made of its failed read.
    deadline = time.monotonic() + 5
    while len(access_statuses(stall_node, "POST", "/legacy/")) == len(logged_before) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert access_statuses(stall_node, "POST", "/legacy/")[len(logged_before):] == ["408"]


def access_statuses(node, method, path):
    """The statuses of the access-log records of `method` on `path`, in order."""
    text = (node.tmp / "serve.log").read_text()
    return re.findall(rf'marlith::access: request method="{method}" path="{re.escape(path)}" status=(\d+)', text)


MULTIPART_CASES = [
    ("a text field past 64 KiB", [("name", b"over"), ("version", b"1.0"), ("summary", b"s" * (65 * 1024))], 400),
    ("5000 parts", [("name", b"over"), ("version", b"1.0")] + [("classifiers", b"x")] * 5000, 400),
    ("a part head past the cap", [("name", b"over"), ("version", b"1.0"),
                                  ("n" * (70 * 1024), b"x")], 400),
]


@pytest.mark.parametrize("label,fields,want", MULTIPART_CASES, ids=[c[0] for c in MULTIPART_CASES])
def test_oversize_multipart_parts(node, label, fields, want):
    body, headers = multipart(fields, "over-1.0.tar.gz", b"over bytes")
    status, text = call(node.port, "POST", "/legacy/", body, headers)
    assert status in (want, 413), (status, text[:200])
    assert not (node.data / "packages" / "over").exists()
    assert list((node.tmp / "spool").iterdir()) == []


TRAVERSALS = [
    "/files/../../../etc/passwd",
    "/files/hostile-small/../../../canary.txt",
    "/files/hostile-small/..%2f..%2f..%2fcanary.txt",
    "/files/hostile-small/%2e%2e%2f%2e%2e%2f%2e%2e%2fcanary.txt",
    "/files/..%2f..%2f/canary.txt",
    "/files/hostile-small/..\\..\\..\\canary.txt",
    "/files/hostile-small/hostile-small-1.0.tar.gz%00.txt",
    "/files/hostile-small/%252e%252e%252fcanary.txt",
    "/files/%2e%2e/canary.txt",
    "/files/hostile-small/.origin",
    "/files/hostile-small/hostile-small-1.0.tar.gz.meta.json/",
    "/files/_state/x",
    "/files//etc/passwd",
    "/simple/..%2f..%2fcanary.txt/",
    "/project/..%2f..%2fcanary.txt/",
]


@pytest.mark.parametrize("path", TRAVERSALS)
def test_path_traversal_reads(node, path):
    canary = node.tmp / "canary.txt"
    canary.write_text("CANARY-CONTENT")
    out = raw_exchange(node.port, f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
    status = int(out.split(b" ", 2)[1]) if out.startswith(b"HTTP/1.1 ") else None
    assert status is not None and status < 500, out[:200]
    assert b"CANARY-CONTENT" not in out and b"root:" not in out
    assert status != 200, out[:300]


ADMIN_TRAVERSALS = [
    ("POST", "/files/..%2f..%2fescape/x-1.0.tar.gz/yank", b"r"),
    ("POST", "/files/hostile-small/..%2f..%2f..%2fescape.json/yank", b"r"),
    ("DELETE", "/files/..%2f..%2f/escape", b""),
    ("DELETE", "/files/hostile-small/..%2fhostile-big", b""),
    ("POST", "/files/hostile-small/%2e%2e%2f%2e%2e%2fescape/upload-time", b'{"upload-time":"2024-01-01T00:00:00Z"}'),
    ("POST", "/project/..%2f..%2fescape/status", b'{"status":"archived"}'),
    ("POST", "/project/%2e%2e/status", b'{"status":"archived"}'),
    ("DELETE", "/project/..%5c..%5cescape/status", b""),
]


@pytest.mark.parametrize("method,path,body", ADMIN_TRAVERSALS, ids=[p for _, p, _ in ADMIN_TRAVERSALS])
def test_path_traversal_admin_routes(node, method, path, body):
    outside = sorted(p for p in node.tmp.rglob("*") if not str(p).startswith(str(node.data)))
    head = (f"{method} {path} HTTP/1.1\r\nHost: x\r\nAuthorization: {basic(ADMIN)}\r\nContent-Type: text/plain\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    out = raw_exchange(node.port, head + body)
    status = int(out.split(b" ", 2)[1]) if out.startswith(b"HTTP/1.1 ") else None
    assert status is not None and 400 <= status < 500, out[:300]
    assert sorted(p for p in node.tmp.rglob("*") if not str(p).startswith(str(node.data))) == outside
    # Nothing was changed under the projects either.
    status, body = call(node.port, "GET", "/files/hostile-big/hostile-big-1.0.tar.gz", timeout=60)
    assert status == 200


@pytest.mark.parametrize("method,path", [("POST", "/legacy/"), ("POST", "/project/hostile-small/status")])
def test_credential_brute_force_meets_the_throttle(node, method, path):
    # Each case guesses from its own loopback address, so the lockout touches no other test.
    source = "127.0.0.9" if path == "/legacy/" else "127.0.0.10"
    statuses = []
    for i in range(20):
        headers = {"Authorization": basic(("admin", f"guess-{i}")), "Content-Type": "text/plain"}
        status, _ = call(node.port, method, path, b"{}", headers, source=source)
        statuses.append(status)
        if status == 429:
            break
    assert statuses[-1] == 429 and len(statuses) <= 6, statuses
    assert set(statuses[:-1]) == {401}, statuses
    # The right credential from the locked address waits too; other addresses are unaffected.
    headers = {"Authorization": basic(ADMIN), "Content-Type": "text/plain"}
    assert call(node.port, "GET", "/simple/hostile-small/", source=source)[0] == 200
    assert call(node.port, method, path, b'{"status":"active"}', headers, source=source)[0] == 429
    assert call(node.port, "POST", "/project/hostile-small/status", b'{"status":"archived"}', headers)[0] == 200
    assert call(node.port, "DELETE", "/project/hostile-small/status", b"", headers)[0] == 200
