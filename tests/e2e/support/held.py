"""Connections held open against a node (uploads whose bodies arrive slowly, over HTTP/1.1
and HTTP/2) and the memory the node keeps for them; shared by the hostile-client tests and
the benches."""
import pathlib
import resource
import socket

import h2frames
from support.clients import multipart


def rss_kib(pid):
    """The process's resident set, in KiB."""
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def raise_fd_limit(wanted):
    """Raises the soft descriptor limit towards `wanted` (children inherit it); the limit now."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def held_upload_head(user, file_bytes=16):
    """An upload's head and the start of its body: the fields, the file part's head and
    `file_bytes` of a file declared far longer, so the body is still being read."""
    body, headers = multipart([("name", b"held"), ("version", b"1.0")], "held-1.0.tar.gz", b"h" * (8 << 20), user)
    cut = body.index(b"h" * 64) + file_bytes
    return headers, body[:cut], len(body)


def hold_http1(port, count, user, file_bytes=16):
    """`count` HTTP/1.1 uploads started and left waiting for the rest of their bodies."""
    headers, first, length = held_upload_head(user, file_bytes)
    head = "".join(f"{k}: {v}\r\n" for k, v in headers.items())
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(f"POST /legacy/ HTTP/1.1\r\nHost: x\r\nContent-Length: {length}\r\n{head}\r\n".encode() + first)
        socks.append(s)
    return socks


def hold_h2(port, count, user, per_connection, file_bytes=16):
    """`count` HTTP/2 uploads started and left waiting, `per_connection` streams to a
    connection (fewer when their bodies would pass the connection's window)."""
    headers, first, length = held_upload_head(user, file_bytes)
    extra = [(k.lower(), v) for k, v in headers.items()] + [("content-length", str(length))]
    data = [first[at:at + h2frames.MAX_FRAME] for at in range(0, len(first), h2frames.MAX_FRAME)]
    if len(first) > 16 * 1024:
        per_connection = max(1, min(per_connection, (768 << 10) // len(first)))
    socks = []
    while count > 0:
        n = min(count, per_connection)
        s = h2frames.connect(port)
        if len(first) > 16 * 1024:
            # Past the default window: the node's settings (its windows) are taken first.
            h2frames.read_frames(s, until=lambda fs: any(f[0] == h2frames.SETTINGS and not f[1] & h2frames.ACK
                                                         for f in fs) and any(f[0] == h2frames.WINDOW_UPDATE
                                                                              for f in fs))
            s.sendall(h2frames.frame(h2frames.SETTINGS, h2frames.ACK, 0))
        s.sendall(b"".join(h2frames.request_headers(1 + 2 * i, "/legacy/", "x", method="POST", end_stream=False,
                                                    extra=extra)
                           + b"".join(h2frames.frame(h2frames.DATA, 0, 1 + 2 * i, d) for d in data)
                           for i in range(n)))
        socks.append(s)
        count -= n
    return socks
