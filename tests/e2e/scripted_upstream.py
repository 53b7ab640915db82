"""A scripted upstream index on loopback for the proxy tests: each project has a
behaviour (a page, a file, a fault); every request is recorded."""
import hashlib
import http.server
import json
import socketserver
import ssl
import threading
import time


class Project:
    """One project: its file bytes and how its page and file are answered."""

    def __init__(self, name, files=None, page=None, listed=None, file_answer=None):
        self.name = name
        self.files = files or {}            # filename -> bytes
        self.page = page                    # callable(handler) overriding the page
        self.listed = listed or {}          # filename -> dict merged into the file entry
        self.file_answer = file_answer      # callable(handler, filename, bytes) overriding the file


class Upstream:
    def __init__(self, host="127.0.0.1", tls=None):
        self.projects = {}
        self.requests = []  # (method, path) in arrival order
        self.arrivals = []  # (path, time.monotonic()) in arrival order
        self.lock = threading.Lock()
        upstream = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                with upstream.lock:
                    upstream.requests.append(("GET", self.path))
                    upstream.arrivals.append((self.path, time.monotonic()))
                # As a forward proxy it gets absolute-form targets: answer for their path.
                if self.path.startswith("http://"):
                    self.path = "/" + self.path.split("/", 3)[3]
                upstream.answer(self)

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            allow_reuse_address = True

        self.server = Server((host, 0), Handler)
        if tls:
            self.server.socket = tls.wrap_socket(self.server.socket, server_side=True)
        self.scheme = "https" if tls else "http"
        self.host = host
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def base(self):
        return f"{self.scheme}://{self.host}:{self.port}"

    def add(self, project):
        self.projects[project.name] = project
        return project

    def count(self, prefix):
        with self.lock:
            return sum(1 for _, p in self.requests if p.startswith(prefix))

    def times(self, prefix):
        with self.lock:
            return [t for p, t in self.arrivals if p.startswith(prefix)]

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def page_of(self, project):
        files = []
        for name, data in project.files.items():
            entry = {"filename": name, "url": f"/files/{project.name}/{name}",
                     "hashes": {"sha256": hashlib.sha256(data).hexdigest()}, "size": len(data)}
            entry.update(project.listed.get(name, {}))
            files.append(entry)
        return json.dumps({"meta": {"api-version": "1.1"}, "name": project.name, "files": files}).encode()

    def answer(self, h):
        parts = h.path.split("/")
        if h.path.startswith("/simple/") and len(parts) >= 3:
            project = self.projects.get(parts[2])
            if project is None:
                return send(h, 404, b"")
            if project.page:
                return project.page(h)
            return send(h, 200, self.page_of(project), "application/vnd.pypi.simple.v1+json")
        if h.path.startswith("/files/") and len(parts) >= 4:
            project = self.projects.get(parts[2])
            name = parts[3]
            if project is None or name not in project.files:
                return send(h, 404, b"")
            if project.file_answer:
                return project.file_answer(h, name, project.files[name])
            return send(h, 200, project.files[name], "application/octet-stream")
        if h.path.startswith("/hop/"):
            n = int(parts[2])
            return send(h, 302, b"", extra={"Location": f"/hop/{n + 1}"})
        return send(h, 404, b"")


def send(h, status, body, content_type=None, extra=None, length=None):
    h.send_response(status)
    if content_type:
        h.send_header("Content-Type", content_type)
    for k, v in (extra or {}).items():
        h.send_header(k, v)
    h.send_header("Content-Length", str(len(body) if length is None else length))
    h.end_headers()
    if body:
        h.wfile.write(body)
        h.wfile.flush()


def stall(h, name, data):
    """Headers and all but the last byte, then nothing."""
    h.send_response(200)
    h.send_header("Content-Length", str(len(data)))
    h.end_headers()
    h.wfile.write(data[:-1])
    h.wfile.flush()
    time.sleep(30)
