"""Crash sweep: every writing operation is run with MARLITH_FAULT_ABORT_AFTER_WRITES=n
for n = 0, 1, 2, ... until it completes without the abort. After each abort a clean
`serve` restarts on the same store and the client-visible state is checked: an
acknowledged operation is fully there, an unacknowledged one is fully there or
invisible, nothing half-written is served, no temporary or spool file survives, and
the client's retry of the same request succeeds. What the restart had to change is
recorded as its healing.

The store is a local directory, a bucket on moto (s3) or a container on Azurite
(azure), or two moto buckets with replication between them (s3x2), where the
budget counts the writes to both buckets, so aborts fall inside copies and notes.

Run alone for the table (under scripts/peers for the object stores):
python3 tests/e2e/crash_sweep.py [--bin build/marlith] [--backend local|s3|azure|s3x2 ...] [OP...]
"""
import argparse
import concurrent.futures
import hashlib
import http.client
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from support import dists
from support.clients import basic
from support.dists import wheel_name
from support.nodes import free_port, marlith_env, node_env, spawn, wait_listening

UPLOADER = ("up", "up-pass")
ADMIN = ("admin", "admin-pass")
PROJECT = "sweep-demo"
FRESH = "sweep-fresh"
JSON_ACCEPT = "application/vnd.pypi.simple.v1+json"
CONTROL = ("_state/", "_leader/", "_counters/", "_dirty/")
COMPANIONS = (".meta.json", ".metadata", ".tombstone", ".provenance")
MAX_ABORT_POINTS = 80  # an operation that never completes is a failure, not a hang


def wheel_bytes(project, version):
    # Stamped alike, so that a point's template and its replay hold the same bytes.
    return dists.wheel_bytes(project, version, generator="sweep", date_time=(2024, 1, 1, 0, 0, 0))


def request(port, method, path, body=b"", headers=None, timeout=20):
    """(status, body); status None when the answer never arrived whole."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, r.read()
    except (OSError, http.client.HTTPException):
        return None, b""
    finally:
        conn.close()


def upload_request(project, version):
    filename, data = wheel_bytes(project, version)
    boundary = "sweep" + hashlib.sha256(data).hexdigest()[:24]
    parts = []
    for k, v in [(":action", "file_upload"), ("protocol_version", "1"), ("name", project), ("version", version),
                 ("filetype", "bdist_wheel"), ("pyversion", "py3"), ("metadata_version", "2.1"),
                 ("sha256_digest", hashlib.sha256(data).hexdigest())]:
        parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'.encode())
    parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="content"; filename="{filename}"\r\n'
                 f'Content-Type: application/octet-stream\r\n\r\n'.encode() + data + b"\r\n")
    parts.append(f"--{boundary}--\r\n".encode())
    return ("POST", "/legacy/", b"".join(parts),
            {"Content-Type": f"multipart/form-data; boundary={boundary}", "Authorization": basic(UPLOADER)})


def admin_request(method, path, body=b""):
    return (method, path, body, {"Authorization": basic(ADMIN), "Content-Type": "text/plain"})


class Node:
    """One `serve` on a store; standard error goes to a file."""

    def __init__(self, binary, root, store, log_name, budget=None, extra=(), lease_ttl=4):
        self.port = free_port()
        self.store = store
        self.spool = root / "spool"
        self.spool.mkdir(exist_ok=True)
        self.log_path = root / log_name
        env = node_env(root, **store.env)
        if budget is not None:
            env["MARLITH_FAULT_ABORT_AFTER_WRITES"] = str(budget)
        self.log_file = open(self.log_path, "w")
        self.proc = spawn(
            binary, "serve", *store.serve_args(), "--bind-addr", f"127.0.0.1:{self.port}",
            "--spool-dir", str(self.spool), "--worker-interval-secs", "1", "--reconcile-interval-secs", "3600",
            "--intent-grace-secs", "3", "--wait-on-upload-secs", "5", "--lease-ttl-secs", str(lease_ttl),
            "--uploader-user", UPLOADER[0], "--uploader-pass", UPLOADER[1],
            "--admin-user", ADMIN[0], "--admin-pass", ADMIN[1], *extra,
            cwd=root, env=env, stderr=self.log_file)

    def wait_listening(self, timeout=20):
        return wait_listening(self.proc, self.port, timeout, interval=0.02)

    def log(self):
        self.log_file.flush()
        return self.log_path.read_text(errors="replace")

    def aborted_before(self):
        for line in self.log().splitlines():
            if "fault injection: aborting before " in line:
                return line.split("aborting before ", 1)[1].strip()
        return None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.log_file.close()

    def get(self, path, accept=None):
        return request(self.port, "GET", path, headers={"Accept": accept} if accept else {})


class DirStore:
    """A local data directory."""
    label = "local"
    env = {}

    def __init__(self, path):
        self.path = pathlib.Path(path)

    def serve_args(self):
        return ["--data-dir", str(self.path)]

    def read(self, key):
        try:
            return (self.path / key).read_bytes()
        except (FileNotFoundError, IsADirectoryError, NotADirectoryError):
            return None

    def keys(self, prefix=""):
        base = self.path / prefix
        out = []
        for p in base.rglob("*") if base.is_dir() else []:
            try:
                if p.is_file():
                    out.append(str(p.relative_to(self.path)))
            except FileNotFoundError:
                pass
        return sorted(out)

    def snapshot(self):
        """Every file's digest; a live node may rename or remove files meanwhile."""
        out = {}
        for key in self.keys():
            data = self.read(key)
            if data is not None:
                out[key] = hashlib.sha256(data).hexdigest()
        return out

    def stamps(self):
        out = {}
        for p in self.path.rglob("*"):
            if p.relative_to(self.path).parts[0] == "_leader":
                continue  # lease renewals go on for ever; they are not the operation's writes
            try:
                st = p.lstat()
            except FileNotFoundError:
                continue
            out[str(p)] = (st.st_size, st.st_mtime_ns)
        return out

    def leftovers(self):
        # .tmp-lock is the disk backend's own lock file, not a staged write.
        return [p for p in self.path.rglob(".tmp-*") if p.name != ".tmp-lock"]

    def clone(self, root):
        shutil.copytree(self.path, root / "data")
        return DirStore(root / "data")


class ObjectStore:
    """One bucket or container on an object-store peer; the listing's tags stand in
    for digests where only a change is looked for."""

    def list_tagged(self, prefix=""):
        raise NotImplementedError

    def put(self, key, data):
        raise NotImplementedError

    def keys(self, prefix=""):
        return sorted(k for k, _ in self.list_tagged(prefix))

    def snapshot(self):
        return dict(self.list_tagged())

    def stamps(self):
        return {k: t for k, t in self.list_tagged() if not k.startswith("_leader/")}

    def leftovers(self):
        return []

    def staged(self):
        return self.keys("_staging/")

    def clone(self, root):
        """A fresh bucket with the template's objects. The topology stamp names its bucket
        and is left for the node to write again; the lease is the old node's."""
        twin = self.fresh()
        for key in self.keys():
            if not key.startswith(("_topology/", "_leader/")):
                twin.put(key, self.read(key))
        return twin


class S3Store(ObjectStore):
    label = "s3"

    def __init__(self, info, bucket):
        self.info, self.bucket = info, bucket
        self.env = {"AWS_ACCESS_KEY_ID": info[1], "AWS_SECRET_ACCESS_KEY": info[2],
                    "AWS_EC2_METADATA_DISABLED": "true"}

    @classmethod
    def new(cls, info):
        import s3_peer
        return cls(info, s3_peer.new_bucket(info, "sweep"))

    def fresh(self):
        return S3Store.new(self.info)

    def serve_args(self):
        return ["--buckets", f"s3://{self.bucket}", "--s3-endpoint-url", self.info[0], "--s3-force-path-style"]

    def list_tagged(self, prefix=""):
        import urllib.parse
        import xml.etree.ElementTree as ET
        import s3_peer
        out, token = [], None
        while True:
            query = f"list-type=2&prefix={urllib.parse.quote(prefix, safe='')}"
            if token:
                query += f"&continuation-token={urllib.parse.quote(token, safe='')}"
            status, _, body = s3_peer.call(self.info, "GET", f"/{self.bucket}?{query}")
            assert status == 200, body
            doc = ET.fromstring(body)
            for c in doc.iter(f"{s3_peer.NS}Contents"):
                out.append((c.find(f"{s3_peer.NS}Key").text, c.find(f"{s3_peer.NS}ETag").text))
            token = doc.findtext(f"{s3_peer.NS}NextContinuationToken")
            if not token:
                return out

    def read(self, key):
        import urllib.parse
        import s3_peer
        status, _, body = s3_peer.call(self.info, "GET", f"/{self.bucket}/{urllib.parse.quote(key)}")
        return body if status == 200 else None

    def put(self, key, data):
        from replication_peers import put_object
        put_object(self.info, self.bucket, key, data)


class AzureStore(ObjectStore):
    label = "azure"
    env = {"AWS_EC2_METADATA_DISABLED": "true"}

    def __init__(self, info, container):
        self.info, self.container = info, container

    @classmethod
    def new(cls, info):
        import s3_peer
        return cls(info, s3_peer.new_container(info))

    def fresh(self):
        return AzureStore.new(self.info)

    def serve_args(self):
        return ["--buckets", f"az://{self.container}", "--azure-use-emulator", "--azure-endpoint-url", self.info[0]]

    def list_tagged(self, prefix=""):
        import xml.etree.ElementTree as ET
        import s3_peer
        out, marker = [], ""
        while True:
            query = [("comp", "list"), ("prefix", prefix), ("restype", "container")]
            if marker:
                query.append(("marker", marker))
            status, _, body = s3_peer.az_call(self.info, "GET", f"/{self.container}", query)
            assert status == 200, body
            doc = ET.fromstring(body)
            for b in doc.iter("Blob"):
                out.append((b.findtext("Name"), b.findtext("Properties/Etag")))
            marker = doc.findtext("NextMarker")
            if not marker:
                return out

    def _blob(self, method, key, data=None):
        import base64
        import email.utils
        import hmac
        import urllib.error
        import urllib.parse
        import urllib.request
        base, account, secret = self.info
        path = f"/{self.container}/{urllib.parse.quote(key)}"
        headers = {"x-ms-date": email.utils.formatdate(usegmt=True), "x-ms-version": "2021-08-06"}
        if data is not None:
            headers["x-ms-blob-type"] = "BlockBlob"
        canon = "".join(f"{k}:{headers[k]}\n" for k in sorted(headers))
        length = str(len(data)) if data else ""
        ctype = "application/octet-stream" if data is not None else ""
        to_sign = (f"{method}\n\n\n{length}\n\n{ctype}\n\n\n\n\n\n\n{canon}"
                   f"/{account}{urllib.parse.urlsplit(base).path}{path}")
        sig = base64.b64encode(hmac.new(base64.b64decode(secret), to_sign.encode(), hashlib.sha256).digest())
        headers["Authorization"] = f"SharedKey {account}:{sig.decode()}"
        if ctype:
            headers["Content-Type"] = ctype
        req = urllib.request.Request(base + path, data=data, method=method, headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=20) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def read(self, key):
        status, body = self._blob("GET", key)
        return body if status == 200 else None

    def put(self, key, data):
        status, body = self._blob("PUT", key, data)
        assert status == 201, body


class BucketPair:
    """Two s3:// buckets of one node: the first is written, replication fills the second."""
    label = "s3 ×2"

    def __init__(self, first, second):
        self.stores = [first, second]
        self.env = first.env

    @classmethod
    def new(cls, info):
        return cls(S3Store.new(info), S3Store.new(info))

    def serve_args(self):
        first, second = self.stores
        return ["--buckets", f"s3://{first.bucket},s3://{second.bucket}", "--s3-endpoint-url", first.info[0],
                "--s3-force-path-style", "--repl-sweep-interval-secs", "1"]

    def read(self, key):
        return self.stores[0].read(key)

    def keys(self, prefix=""):
        return self.stores[0].keys(prefix)

    def _merged(self, what):
        out = {}
        for i, store in enumerate(self.stores):
            for key, value in getattr(store, what)().items():
                out[key if i == 0 else f"{i}|{key}"] = value
        return out

    def snapshot(self):
        return self._merged("snapshot")

    def stamps(self):
        return self._merged("stamps")

    def leftovers(self):
        return []

    def staged(self):
        return [k for store in self.stores for k in store.staged()]

    def notes(self):
        """`_repl/` notes still owing a copy, on either bucket."""
        return [k for store in self.stores for k in store.keys("_repl/") if "!" in k.rsplit("/", 1)[-1]]

    def clone(self, root):
        return BucketPair(*(store.clone(root) for store in self.stores))


def kind_of(key):
    """Which step of the system a key belongs to, for the healing column."""
    bucket, _, key = key.rpartition("|")
    if bucket:
        return f"{kind_of(key)} (bucket {int(bucket) + 1})"
    name = key.rsplit("/", 1)[-1]
    if ".tmp-" in name and name != ".tmp-lock":
        return "temp file"
    if key.startswith("simple/") and key.count("/") == 1:
        return "global index"
    if key.startswith("simple/"):
        return "project view"
    if key.startswith("_dirty/"):
        return "marker"
    if key.startswith("_repl/"):
        return "replication note"
    if key.startswith("_staging/"):
        return "staged object"
    if key.startswith("_transparency/"):
        return "checkpoint link"
    if key.startswith(("_state/", "_leader/", "_counters/", "_topology/", "_format/")):
        return "control"
    if name.endswith(".meta.json"):
        return "sidecar"
    if name.endswith(".metadata"):
        return "metadata"
    if name.endswith(".tombstone"):
        return "tombstone"
    if name in (".origin", ".project-status.json"):
        return name.lstrip(".")
    return "artifact"


def describe_change(before, after):
    kinds = {}
    for key in sorted(set(before) | set(after)):
        if before.get(key) == after.get(key):
            continue
        k = kind_of(key)
        if k == "control":
            continue
        verb = "+" if key not in before else "-" if key not in after else "~"
        kinds.setdefault(k, set()).add(verb)
    return ", ".join(f"{k}{''.join(sorted(v))}" for k, v in sorted(kinds.items()))


def project_page(node, project):
    status, body = node.get(f"/simple/{project}/", JSON_ACCEPT)
    if status != 200:
        return None
    return json.loads(body)


def listed_file(node, project, filename):
    page = project_page(node, project)
    if page is None:
        return None
    for f in page["files"]:
        if f["filename"] == filename:
            return f
    return None


def violations(node, store):
    """What a client could see half-done, or what a crash left behind; empty when sound."""
    found = []
    for p in node.spool.iterdir():
        found.append(f"spool file left: {p.name}")
    status, body = node.get("/simple/", JSON_ACCEPT)
    if status != 200:
        return found + [f"/simple/ answered {status}"]
    projects = [p["name"] for p in json.loads(body)["projects"]]
    for project in projects:
        page = project_page(node, project)
        if page is None:
            found.append(f"{project} is in the global index but its page is missing")
            continue
        for f in page["files"]:
            status, got = node.get(f"/files/{project}/{f['filename']}")
            if status != 200:
                found.append(f"{f['filename']} is listed but its download answers {status}")
            elif hashlib.sha256(got).hexdigest() != f["hashes"]["sha256"]:
                found.append(f"{f['filename']} downloads other bytes than its listed digest")
            if f.get("core-metadata"):
                status, meta = node.get(f"/files/{project}/{f['filename']}.metadata")
                want = f["core-metadata"].get("sha256") if isinstance(f["core-metadata"], dict) else None
                if status != 200 or (want and hashlib.sha256(meta).hexdigest() != want):
                    found.append(f"{f['filename']}: its listed core metadata answers {status}")
            sidecar = store.read(f"packages/{project}/{f['filename']}.meta.json")
            try:
                if json.loads(sidecar)["sha256"] != f["hashes"]["sha256"]:
                    found.append(f"{f['filename']}: sidecar digest differs from the listing")
            except (TypeError, ValueError, KeyError) as e:
                found.append(f"{f['filename']}: sidecar does not decode ({e})")
    stored = {}
    for key in store.keys("packages/"):
        parts = key.split("/")
        if len(parts) == 3:
            stored.setdefault(parts[1], []).append(parts[2])
    for project, names_stored in sorted(stored.items()):
        if ".origin" in names_stored:
            claim = store.read(f"packages/{project}/.origin")
            try:
                json.loads(claim)["origin"]
            except (TypeError, ValueError, KeyError) as e:
                found.append(f"{project}: claim does not decode ({e})")
        page = project_page(node, project)
        names = {f["filename"] for f in page["files"]} if page else set()
        for name in names_stored:
            if name.startswith(".") or name.endswith(COMPANIONS):
                continue
            status, _ = node.get(f"/files/{project}/{name}")
            if status == 200 and name not in names:
                found.append(f"{name} downloads but no page lists it")
    return found


class Op:
    """One writing operation: the stored state it starts from, its request and what
    the client sees of it ('done', 'absent' or a description of a half state).
    `partial` names what an unacknowledged operation of several independent writes
    may leave besides those two; `checks(store, row, phase)` adds the problems a
    backend of its own can show ('aborted', then 'settled' after the restart)."""

    def __init__(self, name, template, send, seen, success=(200,), retry_ok=None, installs=None, node_args=(),
                 partial=(), checks=None, prepare=None, batch=1):
        self.name, self.template, self.send, self.seen, self.success = name, template, send, seen, success
        self.installs, self.node_args, self.partial, self.checks = installs, node_args, partial, checks
        self.prepare, self.batch = prepare, batch
        # A retry may also meet the work already done: the same file is there (409), the
        # deleted file is gone (404). What the client then sees is checked as well.
        self.retry_ok = retry_ok or success


def op_upload(project, version):
    filename = wheel_name(project, version)
    sha = hashlib.sha256(wheel_bytes(project, version)[1]).hexdigest()

    def send(node):
        return request(node.port, *upload_request(project, version))

    def seen(node):
        f = listed_file(node, project, filename)
        status, body = node.get(f"/files/{project}/{filename}")
        if f is None and status == 404:
            return "absent"
        if f is not None and status == 200 and hashlib.sha256(body).hexdigest() == sha:
            if project == FRESH:
                s, root = node.get("/simple/", JSON_ACCEPT)
                if s != 200 or project not in {p["name"] for p in json.loads(root)["projects"]}:
                    return "file listed, project missing from the global index"
            return "done"
        return f"listed={f is not None} download={status}"
    return send, seen


def op_admin(method, path, body, check):
    def send(node):
        return request(node.port, *admin_request(method, path, body))
    return send, check


BASE_FILE = wheel_name(PROJECT, "1.0")
NEW_TIME = "2024-05-01T12:00:00Z"


def seen_yank(node):
    f = listed_file(node, PROJECT, BASE_FILE)
    if f is None:
        return "file gone"
    return "done" if f.get("yanked") == "sweep reason" else "absent" if f.get("yanked") is False else repr(f.get("yanked"))


def seen_time(node):
    f = listed_file(node, PROJECT, BASE_FILE)
    if f is None:
        return "file gone"
    return "done" if f.get("upload-time", "").startswith("2024-05-01T12:00:00") else "absent"


def seen_status(node):
    page = project_page(node, PROJECT)
    if page is None:
        return "page gone"
    status = page.get("project-status", {}).get("status", "active")
    return "done" if status == "archived" else "absent" if status == "active" else status


def seen_delete(node):
    f = listed_file(node, PROJECT, BASE_FILE)
    status, _ = node.get(f"/files/{PROJECT}/{BASE_FILE}")
    if f is None and status == 404:
        return "done"
    if f is not None and status == 200:
        return "absent"
    return f"listed={f is not None} download={status}"


def seen_reupload(node):
    f = listed_file(node, PROJECT, BASE_FILE)
    status, _ = node.get(f"/files/{PROJECT}/{BASE_FILE}")
    return "done" if f is not None and status == 200 else f"listed={f is not None} download={status}"


def seen_healed(node):
    """The damaged template repaired: both views back, the sidecar backfilled."""
    page = project_page(node, PROJECT)
    names = {f["filename"] for f in page["files"]} if page else set()
    if {BASE_FILE, wheel_name(PROJECT, "1.1")} <= names:
        return "done"
    return f"listed {sorted(names)}"


UPSTREAM_PROJECT = "sweep-upstream"
_upstream = None


def upstream():
    """One scripted upstream index for the proxy fill, shared by every abort point."""
    global _upstream
    if _upstream is None:
        from scripted_upstream import Project, Upstream
        _upstream = Upstream()
        name, data = wheel_bytes(UPSTREAM_PROJECT, "3.0")
        _upstream.add(Project(UPSTREAM_PROJECT, files={name: data}))
    return _upstream


def op_proxy_fill():
    filename, data = wheel_bytes(UPSTREAM_PROJECT, "3.0")
    sha = hashlib.sha256(data).hexdigest()
    cached = f"packages/{UPSTREAM_PROJECT}/{filename}"

    def send(node):
        status, body = node.get(f"/files/{UPSTREAM_PROJECT}/{filename}")
        return (status if hashlib.sha256(body).hexdigest() == sha else None), body

    def seen(node):
        on_disk = node.store.read(cached)
        sidecar = node.store.read(cached + ".meta.json")
        if on_disk is None:
            # A mirror sidecar written before its bytes is not served: the next download fills again.
            return "absent"
        if sidecar is not None and hashlib.sha256(on_disk).hexdigest() == sha:
            status, body = node.get(f"/files/{UPSTREAM_PROJECT}/{filename}")
            return "done" if status == 200 and hashlib.sha256(body).hexdigest() == sha else f"download {status}"
        return f"cached=True sidecar={sidecar is not None}"
    return send, seen


class SyncSource:
    """The index `marlith sync` copies from: one clean node on a copy of the base
    template, shared by every abort point of the sync sweep."""

    def __init__(self):
        self.node = None

    def start(self, binary, templates, work):
        root = pathlib.Path(tempfile.mkdtemp(prefix="sync-source-", dir=work))
        self.node = Node(binary, root, templates["base"].clone(root), "source.log")
        assert self.node.wait_listening(), self.node.log()

    def stop(self):
        if self.node:
            self.node.kill()

    def files(self):
        return {f["filename"]: f for f in project_page(self.node, PROJECT)["files"]}


def op_sync(source):
    """`marlith sync` of the base project from the source into the node under test. The
    node is the one that aborts; the sync client writes nothing but through it."""
    def send(node):
        env = marlith_env(node.spool.parent)
        r = subprocess.run([source.binary, "sync", "--from", f"http://127.0.0.1:{source.node.port}",
                            "--to", f"http://127.0.0.1:{node.port}/", "--admin-user", ADMIN[0], "--admin-pass",
                            ADMIN[1], "--include-package", PROJECT, "--no-progress", "--exclude-newer", ""],
                           cwd=node.spool.parent, env=env, capture_output=True, text=True, timeout=120)
        return ("exit 0" if r.returncode == 0 else None), r.stderr[-300:].encode()

    def seen(node):
        want = source.files()
        page = project_page(node, PROJECT)
        got = {f["filename"]: f for f in page["files"]} if page else {}
        whole = []
        for name, f in want.items():
            status, body = node.get(f"/files/{PROJECT}/{name}")
            mine = got.get(name)
            if mine is None and status == 404:
                continue
            if (mine is not None and status == 200 and hashlib.sha256(body).hexdigest() == f["hashes"]["sha256"]
                    and mine["hashes"] == f["hashes"]):
                whole.append(name)
                continue
            return f"{name}: listed={mine is not None} download={status}"
        return "done" if len(whole) == len(want) else "absent" if not whole else "some files whole"

    def checks(store, row, phase):
        # A file whose sidecar the crash cut off gets the audit's own upload time, and a
        # rerun of the sync keeps it (it compares digests only): noted, not repaired.
        if phase == "settled" and source.node.proc.poll() is None:
            node_files = {}
            for key in store.keys(f"packages/{PROJECT}/"):
                name = key.rsplit("/", 1)[-1]
                if name.endswith(".meta.json") and not name.startswith("."):  # not a staged copy
                    node_files[name[:-len(".meta.json")]] = json.loads(store.read(key))
            differ = sorted(n for n, f in source.files().items()
                            if n in node_files and node_files[n].get("upload-time") != f.get("upload-time"))
            if differ:
                row["note"] = f"upload time not the source's: {', '.join(differ)}"
        return []

    def prepare(binary, templates, work):
        source.binary = binary
        source.start(binary, templates, work)
        return source.stop
    return send, seen, checks, prepare


def held_or_owed(store, filename):
    """The second bucket holds the file's artifact, sidecar and core metadata byte for
    byte as the first does, or a `_repl/` note owes it."""
    if any(f"/{PROJECT}/{filename}!" in n for n in store.notes()):
        return True
    keys = [f"packages/{PROJECT}/{filename}{s}" for s in ("", ".meta.json", ".metadata")]
    first, second = store.stores
    return all(first.read(k) is not None and first.read(k) == second.read(k) for k in keys)


def comparable(store, bucket):
    """A bucket's packages by key and bytes; a claim by its state (each bucket's claim
    carries a nonce of its own)."""
    out = {}
    for key in bucket.keys("packages/"):
        data = bucket.read(key)
        if key.endswith("/.origin") and data is not None:
            data = json.loads(data)["origin"]
        out[key] = data
    return out


def replication_checks(filename, deleted):
    """Two buckets: an acknowledged change reached the second bucket or is owed by a
    note the moment it was answered; once the restart drains its notes the buckets
    hold the same packages."""
    def checks(store, row, phase):
        if phase == "aborted":
            if row["acked"] and not deleted and not held_or_owed(store, filename):
                return [f"acknowledged, but the second bucket neither holds {filename} nor is owed it"]
            return []
        deadline = time.monotonic() + 40
        while store.notes() and time.monotonic() < deadline:
            time.sleep(0.3)
        if store.notes():
            return [f"replication notes not drained: {store.notes()}"]
        first, second = (comparable(store, b) for b in store.stores)
        diff = sorted(k for k in set(first) | set(second) if first.get(k) != second.get(k))
        if not diff:
            return []
        # A crash between the first bucket's artifact and its note leaves the file to the
        # audit's sidecar backfill (or a retry refused as existing): both owe the second
        # bucket a copy, so the drain must have brought it over by now.
        return [f"buckets differ after the drain: {diff}"]
    return checks


def ops():
    up_send, up_seen = op_upload(PROJECT, "2.0")
    fresh_send, fresh_seen = op_upload(FRESH, "1.0")
    re_send, _ = op_upload(PROJECT, "1.0")
    sync_send, sync_seen, sync_checks, sync_prepare = op_sync(SyncSource())
    return [
        Op("upload", "base", up_send, up_seen, retry_ok=(200, 409), installs=(PROJECT, "2.0")),
        Op("upload, new project", "base", fresh_send, fresh_seen, retry_ok=(200, 409), installs=(FRESH, "1.0")),
        Op("re-upload, same bytes", "base", re_send, seen_reupload, success=(200, 409)),
        Op("yank", "base", *op_admin("POST", f"/files/{PROJECT}/{BASE_FILE}/yank", b"sweep reason", seen_yank)),
        Op("upload-time repair", "base", *op_admin(
            "POST", f"/files/{PROJECT}/{BASE_FILE}/upload-time",
            json.dumps({"upload-time": NEW_TIME, "sha256": hashlib.sha256(
                wheel_bytes(PROJECT, "1.0")[1]).hexdigest()}).encode(), seen_time)),
        Op("status change", "base", *op_admin("POST", f"/project/{PROJECT}/status",
                                              b'{"status":"archived"}', seen_status)),
        Op("delete", "base", *op_admin("DELETE", f"/files/{PROJECT}/{BASE_FILE}", b"", seen_delete),
           success=(200, 204), retry_ok=(200, 204, 404)),
        Op("proxy fill", "base", *op_proxy_fill(), node_args=(
            "--proxy-upstream", upstream().base, "--allow-insecure-upstream", "--exclude-newer", "")),
        Op("audit repairs at start-up", "damaged", None, seen_healed),
        Op("rebuild-index", "damaged", "rebuild-index", seen_healed),
        Op("sync into the node", "empty", sync_send, sync_seen, success=("exit 0",), partial=("some files whole",),
           checks=sync_checks, prepare=sync_prepare, batch=4),
    ]


def replication_ops():
    """What replication adds on two buckets: the copy of an upload, and a delete. Two
    buckets' start-up writes come first, so these run two points at once (more starve
    the shared peer)."""
    up_send, up_seen = op_upload(PROJECT, "2.0")
    return [
        Op("upload", "base", up_send, up_seen, retry_ok=(200, 409), installs=(PROJECT, "2.0"),
           checks=replication_checks(wheel_name(PROJECT, "2.0"), deleted=False), batch=2),
        Op("delete", "base", *op_admin("DELETE", f"/files/{PROJECT}/{BASE_FILE}", b"", seen_delete),
           success=(200, 204), retry_ok=(200, 204, 404), checks=replication_checks(BASE_FILE, deleted=True),
           batch=2),
    ]


# The operations swept on each object-store peer (each abort point there costs more, and
# all of them share one peer process). Run alone, any operation can be named.
OBJECT_STORE_OPS = {"s3": ("upload", "delete"), "azure": ("upload", "yank")}
LOCAL = "local"


def quiet(store, node, settle=1.0, limit=12.0):
    """Waits until the process ended or the store stopped changing; True when it ended."""
    deadline = time.monotonic() + limit
    last, since = None, time.monotonic()
    while time.monotonic() < deadline:
        if node.proc.poll() is not None:
            return True
        now = store.stamps()
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= settle:
            return node.proc.poll() is not None
        time.sleep(0.1)
    return node.proc.poll() is not None


def wait_sound(node, store, op, acked, limit=40.0):
    """Polls until the restarted node shows a sound state; returns (violations, what the op shows)."""
    deadline = time.monotonic() + limit
    while True:
        state = op.seen(node)
        problems = violations(node, store)
        if acked and state != "done":
            problems.append(f"acknowledged but the client sees: {state}")
        elif state not in ("done", "absent", *op.partial):
            problems.append(f"half done: {state}")
        if "reconcile: sweep complete" not in node.log():
            problems.append("boot audit not finished")
        if not problems or time.monotonic() > deadline:
            return problems, state
        time.sleep(0.2)


def settle(binary, root, store, name, versions):
    """Uploads the base project's `versions` with a clean node, waits for its boot audit
    and replication, then stops it."""
    node = Node(binary, root, store, f"template-{name}.log")
    try:
        assert node.wait_listening(), node.log()
        for version in versions:
            status, body = request(node.port, *upload_request(PROJECT, version))
            assert status == 200, (status, body)
        deadline = time.monotonic() + 20
        while "reconcile: sweep complete" not in node.log() and time.monotonic() < deadline:
            time.sleep(0.1)
        if isinstance(store, BucketPair):
            while store.notes() and time.monotonic() < deadline:
                time.sleep(0.1)
        quiet(store, node)
    finally:
        node.proc.send_signal(signal.SIGINT)
        node.proc.wait(timeout=30)
        node.log_file.close()
    shutil.rmtree(node.spool)


def make_templates(binary, root, backend=LOCAL):
    """`base`: one project with two wheels, settled. `damaged` (local): base plus a
    second file whose sidecar and views are gone and a stale temporary file, as a crash
    leaves them. `empty` (local): a settled directory with no project."""
    base = backend_store(backend, root)
    settle(binary, root, base, backend, ("1.0", "1.1"))
    if backend != LOCAL:
        return {"base": base}
    damaged = root / "damaged"
    shutil.copytree(base.path, damaged)
    pkg = damaged / "packages" / PROJECT
    (pkg / (wheel_name(PROJECT, "1.1") + ".meta.json")).unlink()
    for view in (damaged / "simple" / PROJECT).iterdir():
        view.unlink()
    old = time.time() - 3600
    tmp = pkg / f".tmp-{time.time_ns()}-4242-7-{BASE_FILE}"
    tmp.write_bytes(b"half a write")
    os.utime(tmp, (old, old))
    empty = DirStore(root / "empty")
    settle(binary, root, empty, "empty", ())
    return {"base": base, "damaged": DirStore(damaged), "empty": empty}


def backend_store(backend, root):
    """A new, empty store of a backend: a directory, or a bucket on a peer."""
    if backend == LOCAL:
        return DirStore(root / "base")
    import s3_peer
    if backend == "s3":
        return S3Store.new(s3_peer.peer("moto"))
    if backend == "s3x2":
        return BucketPair.new(s3_peer.peer("moto"))
    if backend == "azure":
        return AzureStore.new(s3_peer.azurite())
    raise ValueError(backend)


def heal_steps(log):
    """The restart's steps that changed something, from its log."""
    steps = []
    for line in log.splitlines():
        if "backfilled sidecar" in line:
            steps.append("audit: sidecar backfill")
        elif "reconcile: sweep complete" in line and not ("rebuilt=0" in line or '"rebuilt":0' in line):
            steps.append("audit: view rebuild")
        elif "processing dirty markers" in line:
            steps.append("worker: markers")
    return sorted(set(steps)) or ["start-up"]


def run_point(binary, op, templates, work, n, backend=LOCAL):
    """One abort point: the row of the table, and any violation found."""
    root = work / f"n{n}"
    root.mkdir()
    store = templates[op.template].clone(root)
    row = {"op": op.name, "backend": backend, "n": n, "aborted": None, "acked": False, "healed": "", "retry": "",
           "problems": []}
    if op.send == "rebuild-index":
        data = store.path
        env = marlith_env(root, MARLITH_FAULT_ABORT_AFTER_WRITES=str(n))
        r = subprocess.run([binary, "rebuild-index", "--data-dir", str(data)], capture_output=True, text=True,
                           cwd=root, env=env, timeout=60)
        row["acked"] = r.returncode == 0
        for line in r.stderr.splitlines():
            if "aborting before " in line:
                row["aborted"] = line.split("aborting before ", 1)[1].strip()
        (root / "spool").mkdir()
    else:
        node = Node(binary, root, store, "faulty.log", budget=n, extra=op.node_args)
        try:
            if node.wait_listening() and op.send is not None:
                status, _ = op.send(node)
                row["acked"] = status in op.success
                row["status"] = status
            elif op.send is None:
                deadline = time.monotonic() + 15
                while node.proc.poll() is None and time.monotonic() < deadline:
                    if "reconcile: sweep complete" in node.log():
                        row["acked"] = True
                        break
                    time.sleep(0.05)
            quiet(store, node)
            row["aborted"] = node.aborted_before()
        finally:
            node.kill()
    if row["aborted"] is None:
        row["acked"] = True
    if op.checks:
        row["problems"] += op.checks(store, row, "aborted")
    after_abort = store.snapshot()
    # The restart holds a longer lease: on a loaded machine a renewal that times out fences
    # the boot audit, which then waits for the next interval (a gap noted in the report).
    node = Node(binary, root, store, "restart.log", extra=op.node_args, lease_ttl=15)
    try:
        if not node.wait_listening():
            row["problems"].append("restart failed: " + node.log()[-2000:])
            return row
        problems, state = wait_sound(node, store, op, row["acked"])
        if op.checks and not problems:
            problems += op.checks(store, row, "settled")
        row["problems"] += problems
        row["seen"] = state
        healed = describe_change(after_abort, store.snapshot())
        row["healed"] = healed + (f" [{', '.join(heal_steps(node.log()))}]" if healed else "")
        if op.installs and row["acked"] and not problems:
            # An acknowledged upload installs with a real installer after the restart.
            project, version = op.installs
            r = subprocess.run(["/usr/bin/python3", "-m", "pip", "install", "--no-deps", "--no-cache-dir", "--quiet",
                                "--target", str(root / "site"), "--index-url",
                                f"http://127.0.0.1:{node.port}/simple/", f"{project}=={version}"],
                               capture_output=True, text=True, timeout=120)
            module = root / "site" / project.replace("-", "_") / "__init__.py"
            if r.returncode != 0 or module.read_text() != f"VERSION = {version!r}\n":
                row["problems"].append(f"pip install failed: {r.stdout[-500:]}{r.stderr[-500:]}")
        if row["aborted"] is not None and op.send not in (None, "rebuild-index"):
            status, body = op.send(node)
            row["retry"] = str(status)
            if status not in op.retry_ok:
                row["problems"].append(f"retry answered {status}: {body[:200]!r}")
            problems, state = wait_sound(node, store, op, True)
            if op.checks and not problems:
                problems += op.checks(store, row, "settled")
            row["problems"] += [f"after retry: {p}" for p in problems]
    finally:
        node.kill()
    if hasattr(store, "staged") and store.staged():
        # An object-store upload cut short leaves its staged object; the leader's staging
        # sweep deletes those a day old, and no client sees them meanwhile.
        row["temp"] = f"{len(store.staged())} staged object left for the daily staging sweep"
    left = store.leftovers()
    if left:
        # A write cut short leaves its staged copy; the start-up sweep removes those past
        # its age gate (another process may still be writing a younger one).
        old = time.time() - 2 * 3600
        for p in left:
            os.utime(p, (old, old))
        node = Node(binary, root, store, "aged.log", extra=op.node_args)
        try:
            if not node.wait_listening():
                row["problems"].append("restart after ageing failed")
        finally:
            node.kill()
        row["temp"] = f"{len(left)} staged copy left, swept once past the age gate"
        # Only the aged ones: the node just killed may have left a fresh staged copy of its own.
        survivors = [p for p in left if p.exists()]
        if survivors:
            row["problems"].append(f"temporary files survive the start-up sweep: {survivors}")
    if not row["problems"]:
        shutil.rmtree(root, ignore_errors=True)
    return row


def sweep(binary, op, templates, work, backend=LOCAL):
    """Every abort point of one operation, n = 0, 1, ... until it completes."""
    finish = op.prepare(binary, templates, work) if op.prepare else None
    try:
        return sweep_points(binary, op, templates, work, backend)
    finally:
        if finish:
            finish()


def sweep_points(binary, op, templates, work, backend):
    rows = []
    work = pathlib.Path(tempfile.mkdtemp(prefix=f"{backend}-" + op.name.split(",")[0].replace(" ", "-") + "-",
                                         dir=work))
    def point(n):
        started = time.monotonic()
        row = run_point(binary, op, templates, work, n, backend)
        row["secs"] = time.monotonic() - started
        return row

    # Points are independent (each on its own copy of the template): an operation whose
    # aborted points are slow (a client retrying a dead node) runs a few at once, and
    # the points past the one that completes are dropped.
    pool = concurrent.futures.ThreadPoolExecutor(op.batch)
    pending = {}
    for n in range(MAX_ABORT_POINTS):
        for m in range(n, min(n + op.batch, MAX_ABORT_POINTS)):
            if m not in pending:
                pending[m] = pool.submit(point, m)
        row = pending.pop(n).result()
        rows.append(row)
        if row["problems"]:
            print(f"crash sweep: {backend}: {op.name} n={n}: {row['problems']}", file=sys.stderr, flush=True)
        if row["aborted"] is None:
            break
        # Past the operation's own writes only lease renewals remain to abort on: once two
        # points in a row were acknowledged, died renewing the lease and left nothing to
        # heal, the operation is complete.
        tail = rows[-2:]
        if len(tail) == 2 and all(r["acked"] and r["aborted"].endswith("_leader/lease.json") and not r["healed"]
                                  and not r["problems"] and r.get("seen") == "done" for r in tail):
            break
    else:
        rows[-1]["problems"].append(f"still aborting after {MAX_ABORT_POINTS} writes")
    if not any(r["aborted"] for r in rows):
        # Every operation writes, so its first point aborts: one that never did swept nothing.
        rows[0]["problems"].append("no abort point reached: " + NO_HOOKS)
    for future in pending.values():
        future.cancel()
    pool.shutdown(wait=True)
    return rows


def table(rows):
    lines = ["operation | n | aborted before | acked | restart healed | retry | result"]
    for r in rows:
        result = "; ".join(r["problems"]) if r["problems"] else r.get("seen", "")
        if r.get("temp"):
            result += f" ({r['temp']})"
        if r.get("note"):
            result += f" ({r['note']})"
        op = r["op"] if r.get("backend", LOCAL) == LOCAL else f"{r['backend']}: {r['op']}"
        lines.append(f"{op} | {r['n']} ({r.get('secs', 0):.0f} s) | {r['aborted'] or 'completed'} | {'yes' if r['acked'] else 'no'} | "
                     f"{r['healed'] or '-'} | {r['retry'] or '-'} | {result}")
    return "\n".join(lines)


def cases(backend, names=None):
    """The (backend, operation) pairs one backend sweeps."""
    if backend == LOCAL:
        chosen = ops()
    elif backend == "s3x2":
        chosen = replication_ops()
    else:
        chosen = [op for op in ops() if op.name in OBJECT_STORE_OPS[backend]]
    if names and backend in OBJECT_STORE_OPS:
        chosen = [op for op in ops() if op.name in names]
    return [(backend, op) for op in chosen if not names or op.name in names]


class NoFaultHooks(Exception):
    pass


NO_HOOKS = ("the binary ignores MARLITH_FAULT_ABORT_AFTER_WRITES; build it with -DMARLITH_TEST_HOOKS=ON "
            "(scripts/test does; scripts/serve builds without)")


def has_fault_hooks(binary, work):
    """Whether `binary` aborts before its first write when told to: a release build cannot."""
    root = pathlib.Path(tempfile.mkdtemp(prefix="hooks-", dir=work))
    env = marlith_env(root, MARLITH_FAULT_ABORT_AFTER_WRITES="0")
    (root / "data").mkdir()
    r = subprocess.run([binary, "rebuild-index", "--data-dir", str(root / "data")], capture_output=True, text=True,
                       cwd=root, env=env, timeout=60)
    shutil.rmtree(root, ignore_errors=True)
    return "aborting before " in r.stderr


def run(binary, names=None, workers=4, work=None, backends=(LOCAL,)):
    work = pathlib.Path(work or tempfile.mkdtemp(prefix="crash-sweep-"))
    if not has_fault_hooks(binary, work):
        raise NoFaultHooks(f"crash sweep: {binary}: {NO_HOOKS}")
    chosen = [c for backend in backends for c in cases(backend, names)]
    wanted = sorted({backend for backend, _ in chosen})
    with concurrent.futures.ThreadPoolExecutor(max(1, len(wanted))) as pool:
        made = pool.map(lambda b: make_templates(binary, pathlib.Path(tempfile.mkdtemp(prefix=f"{b}-", dir=work)), b),
                        wanted)
        templates = dict(zip(wanted, made))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        results = list(pool.map(lambda c: sweep(binary, c[1], templates[c[0]], work, c[0]), chosen))
    return [row for rows in results for row in rows], work


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=str(pathlib.Path(__file__).resolve().parents[2] / "build" / "marlith"))
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--backend", action="append", choices=(LOCAL, "s3", "azure", "s3x2"),
                        help="where to sweep (repeatable; default: the local directory)")
    parser.add_argument("ops", nargs="*")
    args = parser.parse_args()
    started = time.monotonic()
    try:
        rows, work = run(args.bin, args.ops, args.workers, backends=args.backend or (LOCAL,))
    except NoFaultHooks as e:
        print(e, file=sys.stderr)
        return 1
    print(table(rows))
    bad = [r for r in rows if r["problems"]]
    print(f"{len(rows)} abort points in {time.monotonic() - started:.0f} s; {len(bad)} with problems (kept in {work})")
    if not bad:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
