"""Just enough cleartext HTTP/2 (prior knowledge) to misbehave on purpose: frames are
written by hand, header blocks are HPACK literals without Huffman coding."""
import socket
import struct

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
MAX_FRAME = 16384
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1
SETTINGS_INITIAL_WINDOW_SIZE = 4


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_int(value, prefix_bits, first=0):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = [first | limit]
    value -= limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def header_block(fields):
    """Literal header fields without indexing, new names, raw strings."""
    out = b""
    for name, value in fields:
        name, value = name.encode(), value.encode()
        out += b"\x00" + hpack_int(len(name), 7) + name + hpack_int(len(value), 7) + value
    return out


def request_headers(stream, path, authority, method="GET", end_stream=True, extra=()):
    block = header_block([(":method", method), (":scheme", "http"), (":path", path), (":authority", authority),
                          *extra])
    # A block larger than the default frame size goes on in CONTINUATION frames.
    pieces = [block[i:i + MAX_FRAME] for i in range(0, len(block), MAX_FRAME)] or [b""]
    out = b""
    for i, piece in enumerate(pieces):
        last = END_HEADERS if i == len(pieces) - 1 else 0
        if i == 0:
            out += frame(HEADERS, last | (END_STREAM if end_stream else 0), stream, piece)
        else:
            out += frame(CONTINUATION, last, stream, piece)
    return out


def settings(**values):
    ids = {"initial_window_size": SETTINGS_INITIAL_WINDOW_SIZE}
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", ids[k], v) for k, v in values.items()))


def connect(port, *, window=None, timeout=10):
    """An open HTTP/2 connection; `window` sets the client's initial stream window."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(PREFACE + (settings(initial_window_size=window) if window is not None else settings()))
    return s


def read_frames(sock, limit_bytes=1 << 20, until=None):
    """Frames until the peer closes, the socket times out or `until(frames)` holds:
    [(kind, flags, stream, payload)]."""
    buf, frames = b"", []
    try:
        while len(buf) < limit_bytes and not (until and until(frames)):
            chunk = sock.recv(65536)
            if not chunk:
                break
            buf += chunk
            while len(buf) >= 9:
                length = int.from_bytes(buf[:3], "big")
                if len(buf) < 9 + length:
                    break
                kind, flags, stream = buf[3], buf[4], int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF
                frames.append((kind, flags, stream, buf[9:9 + length]))
                buf = buf[9 + length:]
    except (socket.timeout, OSError):
        pass
    return frames
