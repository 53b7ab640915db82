"""Loopback stand-ins between marlith and an object-store peer, for faults the peers
cannot be asked to make: a TCP relay that can be "killed" (every connection cut, new
ones refused) and revived on the same port, or switched to hang (accept, never answer),
answer late or close every connection with no answer; an HTTP relay that drops request
headers (a store that ignores conditions), and one that answers reads of an object with
part of it (a store still settling the object)."""
import http.client
import http.server
import socket
import threading
import time
import urllib.parse

from support.nodes import free_port


class TcpRelay:
    """Forwards 127.0.0.1:port to `upstream` ("http://host:port"). `kill_after` bytes sent
    upstream in total kill it once: connections are reset and the port refuses connects
    for `dead_for` seconds, then it listens again.

    `set_mode` changes how every connection, open or new, is served from then on:
    "pass" forwards; "hang" takes what the client sends and answers nothing (a store that
    accepts connections and never answers); "delay" holds each answer back `delay`
    seconds; "empty" closes a connection as soon as a request arrives, with no answer."""

    MODES = ("pass", "hang", "delay", "empty")

    def __init__(self, upstream, kill_after=None, dead_for=2.0):
        parts = urllib.parse.urlsplit(upstream)
        self.target = (parts.hostname, parts.port)
        self.port = free_port()
        self.kill_after = kill_after
        self.dead_for = dead_for
        self.sent = 0
        self.mode = "pass"
        self.delay = 0.0
        self.killed = threading.Event()
        self.revived = threading.Event()
        self._lock = threading.Lock()
        self._socks = set()
        self._stop = False
        self._listen()
        threading.Thread(target=self._accept_loop, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def _listen(self):
        self._server = socket.socket()
        self._server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._server.bind(("127.0.0.1", self.port))
        self._server.listen(64)
        self._server.settimeout(0.2)

    def _accept_loop(self):
        while not self._stop:
            try:
                client, _ = self._server.accept()
            except socket.timeout:
                continue
            except OSError:
                if self._stop:
                    return
                time.sleep(0.05)  # the listener is closed while the relay is down
                continue
            try:
                upstream = socket.create_connection(self.target, timeout=10)
            except OSError:
                client.close()
                continue
            with self._lock:
                self._socks.update((client, upstream))
            # Per connection: a request went up since the last answer came down.
            asked = threading.Event()
            threading.Thread(target=self._pump, args=(client, upstream, True, asked), daemon=True).start()
            threading.Thread(target=self._pump, args=(upstream, client, False, asked), daemon=True).start()

    def set_mode(self, mode, delay=0.0):
        assert mode in self.MODES, mode
        self.delay = delay
        self.mode = mode

    def _pump(self, src, dst, outbound, asked):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                mode = self.mode
                if outbound and mode == "hang":
                    continue  # swallowed: the store never hears of it, the client waits
                if outbound and mode == "empty":
                    break  # closed with no answer ("Empty reply from server")
                if outbound:
                    asked.set()
                elif asked.is_set():
                    asked.clear()
                    if mode == "delay":
                        time.sleep(self.delay)
                dst.sendall(data)
                if outbound:
                    with self._lock:
                        self.sent += len(data)
                        due = self.kill_after is not None and self.sent >= self.kill_after
                    if due and not self.killed.is_set():
                        self._kill()
                        return
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def down(self):
        """Cuts every connection and refuses new ones until `up`."""
        self._cut()

    def up(self):
        self._listen()

    def _kill(self):
        self.killed.set()
        self._cut()

        def revive():
            time.sleep(self.dead_for)
            self._listen()
            self.revived.set()
        threading.Thread(target=revive, daemon=True).start()

    def _cut(self):
        self._server.close()
        with self._lock:
            socks, self._socks = self._socks, set()
        for s in socks:
            try:
                # As a dying process's kernel does: a reset once the last user lets go. The
                # shutdown also wakes the pump blocked on it (a bare close would not).
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def close(self):
        self._stop = True
        self._server.close()
        with self._lock:
            for s in self._socks:
                try:
                    s.close()
                except OSError:
                    pass


class _HttpRelay:
    """An HTTP relay on a free local port, served by its own threads."""

    @staticmethod
    def _forward(handler, target, headers):
        """Sends the handler's request on to `target` with `headers`; the answer and its body."""
        length = int(handler.headers.get("Content-Length") or 0)
        body = handler.rfile.read(length) if length else None
        conn = http.client.HTTPConnection(*target, timeout=30)
        conn.request(handler.command, handler.path, body=body, headers=headers)
        r = conn.getresponse()
        data = r.read()
        conn.close()
        return r, data

    @staticmethod
    def _answer(handler, r, data):
        """Answers the handler's request with the store's answer `r` carrying `data`. A HEAD
        keeps the store's length (the whole object's); any other answer has the length of `data`."""
        head = handler.command == "HEAD"
        handler.send_response(r.status)
        for k, v in r.getheaders():
            if k.lower() not in ("transfer-encoding", "connection") and (head or k.lower() != "content-length"):
                handler.send_header(k, v)
        if not head:
            handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        if not head:
            handler.wfile.write(data)

    @staticmethod
    def _refuse(handler, status, code, message):
        """Answers the handler's request itself, as the store would refuse it, its body read and dropped."""
        length = int(handler.headers.get("Content-Length") or 0)
        if length:
            handler.rfile.read(length)
        data = f"<Error><Code>{code}</Code><Message>{message}</Message></Error>".encode()
        handler.send_response(status)
        handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        handler.wfile.write(data)

    def _serve(self, upstream, relay_one):
        """Serves every method with `relay_one(handler, target)`, `target` the store's (host, port)."""
        parts = urllib.parse.urlsplit(upstream)
        target = (parts.hostname, parts.port)

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _relay(self):
                relay_one(self, target)

            do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = _relay

        self._start(Handler)

    def _start(self, handler):
        self._httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.port = self._httpd.server_address[1]
        threading.Thread(target=self._httpd.serve_forever, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def close(self):
        self._httpd.shutdown()
        self._httpd.server_close()


class HeaderDropRelay(_HttpRelay):
    """An HTTP relay to `upstream` that leaves out the named request headers."""

    def __init__(self, upstream, drop=("if-none-match", "if-match")):
        dropped = {d.lower() for d in drop}

        def relay_one(handler, target):
            headers = {k: v for k, v in handler.headers.items() if k.lower() not in dropped}
            r, data = _HttpRelay._forward(handler, target, headers)
            _HttpRelay._answer(handler, r, data)

        self._serve(upstream, relay_one)


class TornReadRelay(_HttpRelay):
    """An HTTP relay to `upstream` whose first `torn` GETs of a path ending in `suffix`
    answer with the first half of the object and a length to match; HEAD and the rest
    pass through."""

    def __init__(self, upstream, suffix, torn):
        relay = self
        self.torn = 0
        self._lock = threading.Lock()

        def relay_one(handler, target):
            r, data = _HttpRelay._forward(handler, target, dict(handler.headers.items()))
            if handler.command == "GET" and r.status == 200 and urllib.parse.urlsplit(handler.path).path.endswith(suffix):
                with relay._lock:
                    if relay.torn < torn:
                        relay.torn += 1
                        data = data[:len(data) // 2]
            _HttpRelay._answer(handler, r, data)

        self._serve(upstream, relay_one)


class PublishBarrierRelay(_HttpRelay):
    """An HTTP relay to `upstream` that holds each request which makes an object appear
    under a path ending in `suffix` (a multipart completion, a copy), outside "_staging/",
    until `parties` of them have arrived or `wait` seconds passed, then sends them on
    together: racing creates that all reach the store before any of them has landed."""

    def __init__(self, upstream, suffix, parties=2, wait=20.0):
        relay = self
        self.met = 0
        self._barrier = threading.Barrier(parties)

        def publishes(handler):
            url = urllib.parse.urlsplit(handler.path)
            if not url.path.endswith(suffix) or "/_staging/" in url.path:
                return False
            completion = handler.command == "POST" and "uploadId=" in url.query
            copy = handler.command == "PUT" and handler.headers.get("x-amz-copy-source") is not None
            return completion or copy

        def relay_one(handler, target):
            if publishes(handler):
                try:
                    relay._barrier.wait(wait)
                    relay.met += 1
                except threading.BrokenBarrierError:
                    relay._barrier.reset()
            r, data = _HttpRelay._forward(handler, target, dict(handler.headers.items()))
            _HttpRelay._answer(handler, r, data)

        self._serve(upstream, relay_one)


class RefusingRelay(_HttpRelay):
    """An HTTP relay to `upstream` that, once a request it passed matches `refuse_after`
    (method, path, status), closes every later connection with no answer for `refuse_for`
    seconds (a store that went away), then passes again."""

    def __init__(self, upstream, refuse_for=5.0):
        relay = self
        self.trigger = None
        self.refusing = threading.Event()
        self.refused_once = threading.Event()

        def relay_one(handler, target):
            if relay.refusing.is_set():
                handler.close_connection = True
                return
            r, data = _HttpRelay._forward(handler, target, dict(handler.headers.items()))
            trigger = relay.trigger
            if trigger and trigger(handler.command, urllib.parse.urlsplit(handler.path).path, r.status):
                relay.trigger = None
                relay.refusing.set()
                relay.refused_once.set()
                threading.Timer(refuse_for, relay.refusing.clear).start()
            _HttpRelay._answer(handler, r, data)

        self._serve(upstream, relay_one)

    def refuse_after(self, trigger):
        self.refused_once.clear()
        self.trigger = trigger


class ConflictRelay(_HttpRelay):
    """An HTTP relay to `upstream` that answers every conditional PUT of a path ending in
    `suffix` with 412, as a store does to a writer that keeps losing to others."""

    def __init__(self, upstream, suffix):
        self.refused = 0
        relay = self

        def relay_one(handler, target):
            conditional = handler.headers.get("If-Match") or handler.headers.get("If-None-Match")
            if handler.command == "PUT" and conditional and urllib.parse.urlsplit(handler.path).path.endswith(suffix):
                relay.refused += 1
                _HttpRelay._refuse(handler, 412, "PreconditionFailed", "lost")
                return
            r, data = _HttpRelay._forward(handler, target, dict(handler.headers.items()))
            _HttpRelay._answer(handler, r, data)

        self._serve(upstream, relay_one)


class HoldRelay(_HttpRelay):
    """An HTTP relay to `upstream` that, once armed with `hold(method, fragment)`, holds back
    the answer to the next request of that method whose target (path and query) contains
    `fragment` until `release()`: a store that answers late, with what it held when asked,
    while the rest of the fleet goes on. `held` is set once such an answer waits.
    `refuse(fragment)` answers every request whose target contains `fragment` at once with
    a 403, which no client retries, until `refuse(None)`; `status`, `code` and `method`
    refuse otherwise (a 500 InternalError to every PUT)."""

    def __init__(self, upstream, wait=60.0):
        relay = self
        self.held = threading.Event()
        self._gate = threading.Event()
        self._gate.set()
        self._match = None
        self._refused = None
        self._lock = threading.Lock()

        def relay_one(handler, target):
            refused = relay._refused
            if refused is not None and refused[0] in handler.path and refused[3] in (None, handler.command):
                _HttpRelay._refuse(handler, refused[1], refused[2], "refused")
                return
            with relay._lock:
                match = relay._match
                mine = match is not None and handler.command == match[0] and match[1] in handler.path
                if mine:
                    relay._match = None
            r, data = _HttpRelay._forward(handler, target, dict(handler.headers.items()))
            if mine:
                relay.held.set()
                relay._gate.wait(wait)
            _HttpRelay._answer(handler, r, data)

        self._serve(upstream, relay_one)

    def hold(self, method, fragment):
        with self._lock:
            self.held.clear()
            self._gate.clear()
            self._match = (method, fragment)

    def release(self):
        with self._lock:
            self._match = None
        self._gate.set()

    def refuse(self, fragment, status=403, code="AccessDenied", method=None):
        self._refused = None if fragment is None else (fragment, status, code, method)


class LostAnswerRelay(_HttpRelay):
    """An HTTP relay to `upstream` whose first `lose` single-request PUTs of a path ending in
    `suffix` reach the store and take effect, but whose answers are dropped: the connection
    closes with no answer, as when a store or a link dies right after a write."""

    def __init__(self, upstream, suffix, lose=1):
        relay = self
        self.lost = 0
        self._lock = threading.Lock()

        def relay_one(handler, target):
            url = urllib.parse.urlsplit(handler.path)
            r, data = _HttpRelay._forward(handler, target, dict(handler.headers.items()))
            # Parts and blocks carry a query; the whole-object PUT does not.
            if handler.command == "PUT" and not url.query and url.path.endswith(suffix):
                with relay._lock:
                    drop = relay.lost < lose
                    relay.lost += drop
                if drop:
                    handler.close_connection = True
                    return
            _HttpRelay._answer(handler, r, data)

        self._serve(upstream, relay_one)


class RecordingRelay(_HttpRelay):
    """An HTTP relay to `upstream` that passes every request and keeps (method, path) of
    each, in the order they arrived, in `requests`."""

    def __init__(self, upstream):
        self.requests = []
        self._lock = threading.Lock()
        self._last_write = time.monotonic()
        relay = self

        def relay_one(handler, target):
            with relay._lock:
                relay.requests.append((handler.command, urllib.parse.urlsplit(handler.path).path))
                if handler.command in ("PUT", "POST", "DELETE"):
                    relay._last_write = time.monotonic()
            r, data = _HttpRelay._forward(handler, target, dict(handler.headers.items()))
            _HttpRelay._answer(handler, r, data)

        self._serve(upstream, relay_one)

    def mark(self):
        with self._lock:
            return len(self.requests)

    def writes_quiet_for(self, secs):
        """True once no write has arrived for `secs`: a write already on its way when the
        caller's event happened has landed by then."""
        with self._lock:
            return time.monotonic() - self._last_write >= secs

    def writes_since(self, mark):
        """The PUTs, POSTs and DELETEs that arrived after `mark`."""
        with self._lock:
            return [r for r in self.requests[mark:] if r[0] in ("PUT", "POST", "DELETE")]


class FailingPutRelay(_HttpRelay):
    """An HTTP relay to `upstream` that, while `failing` is set, answers every PUT itself
    with 500 InternalError (a store whose writes fail while its reads answer)."""

    def __init__(self, upstream):
        self.failing = threading.Event()
        relay = self

        def relay_one(handler, target):
            if handler.command == "PUT" and relay.failing.is_set():
                _HttpRelay._refuse(handler, 500, "InternalError", "We encountered an internal error.")
                return
            r, data = _HttpRelay._forward(handler, target, dict(handler.headers.items()))
            _HttpRelay._answer(handler, r, data)

        self._serve(upstream, relay_one)


class FailingCallsRelay(_HttpRelay):
    """An HTTP relay to `upstream` that answers the calls named in `failing` with a 500, as a
    store does that cannot take them now: "sidecar" is a whole-object PUT of a key ending in
    ".meta.json", "delete" a multi-object delete (POST ?delete). Every other call passes.
    `failed` counts the calls failed, by name."""

    def __init__(self, upstream):
        relay = self
        self.failing = set()
        self.failed = {"sidecar": 0, "delete": 0}
        self._lock = threading.Lock()

        def call_of(handler):
            url = urllib.parse.urlsplit(handler.path)
            if handler.command == "PUT" and not url.query and url.path.endswith(".meta.json"):
                return "sidecar"
            if handler.command == "POST" and "delete" in urllib.parse.parse_qs(url.query, keep_blank_values=True):
                return "delete"
            return None

        def relay_one(handler, target):
            call = call_of(handler)
            if call is not None and call in relay.failing:
                with relay._lock:
                    relay.failed[call] += 1
                _HttpRelay._refuse(handler, 500, "InternalError", "failed by the test")
                return
            r, data = _HttpRelay._forward(handler, target, dict(handler.headers.items()))
            _HttpRelay._answer(handler, r, data)

        self._serve(upstream, relay_one)
