"""Crash sweep on a local data directory: every writing operation is run with
MARLITH_FAULT_ABORT_AFTER_WRITES=n for n = 0, 1, 2, ... until it completes without
the abort. After each abort a clean `serve` restarts on the same directory and the
client-visible state is checked: an acknowledged operation is fully there, an
unacknowledged one is fully there or invisible, nothing half-written is served, no
temporary or spool file survives, and the client's retry of the same request
succeeds. What the restart had to change is recorded as its healing.

Run alone for the table: python3 tests/e2e/crash_sweep.py [--bin build/marlith] [OP...]
"""
import argparse
import base64
import concurrent.futures
import hashlib
import http.client
import io
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import zipfile

UPLOADER = ("up", "up-pass")
ADMIN = ("admin", "admin-pass")
PROJECT = "sweep-demo"
FRESH = "sweep-fresh"
JSON_ACCEPT = "application/vnd.pypi.simple.v1+json"
CONTROL = ("_state/", "_leader/", "_counters/", "_dirty/")
COMPANIONS = (".meta.json", ".metadata", ".tombstone", ".provenance")
MAX_ABORT_POINTS = 80  # an operation that never completes is a failure, not a hang


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wheel_bytes(project, version):
    module = project.replace("-", "_")
    dist = f"{module}-{version}.dist-info"
    members = {
        f"{module}/__init__.py": f"VERSION = {version!r}\n",
        f"{dist}/METADATA": f"Metadata-Version: 2.1\nName: {project}\nVersion: {version}\n",
        f"{dist}/WHEEL": "Wheel-Version: 1.0\nGenerator: sweep\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    members[f"{dist}/RECORD"] = "".join(f"{name},,\n" for name in members) + f"{dist}/RECORD,,\n"
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members.items():
            z.writestr(zipfile.ZipInfo(name, (2024, 1, 1, 0, 0, 0)), data)
    return f"{module}-{version}-py3-none-any.whl", out.getvalue()


def wheel_name(project, version):
    return f"{project.replace('-', '_')}-{version}-py3-none-any.whl"


def auth(cred):
    return "Basic " + base64.b64encode(f"{cred[0]}:{cred[1]}".encode()).decode()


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
            {"Content-Type": f"multipart/form-data; boundary={boundary}", "Authorization": auth(UPLOADER)})


def admin_request(method, path, body=b""):
    return (method, path, body, {"Authorization": auth(ADMIN), "Content-Type": "text/plain"})


class Node:
    """One `serve` on a data directory; standard error goes to a file."""

    def __init__(self, binary, root, data, log_name, budget=None, extra=(), lease_ttl=4):
        self.port = free_port()
        self.data = data
        self.spool = root / "spool"
        self.spool.mkdir(exist_ok=True)
        self.log_path = root / log_name
        env = {k: v for k, v in os.environ.items() if not k.startswith("MARLITH_")}
        env.update(HOME=str(root), MARLITH_ADVISORY_FEED="")
        if budget is not None:
            env["MARLITH_FAULT_ABORT_AFTER_WRITES"] = str(budget)
        self.log_file = open(self.log_path, "w")
        self.proc = subprocess.Popen(
            [binary, "serve", "--data-dir", str(data), "--bind-addr", f"127.0.0.1:{self.port}",
             "--spool-dir", str(self.spool), "--worker-interval-secs", "1", "--reconcile-interval-secs", "3600",
             "--intent-grace-secs", "3", "--wait-on-upload-secs", "5", "--lease-ttl-secs", str(lease_ttl),
             "--uploader-user", UPLOADER[0], "--uploader-pass", UPLOADER[1],
             "--admin-user", ADMIN[0], "--admin-pass", ADMIN[1], *extra],
            cwd=root, env=env, stdout=subprocess.DEVNULL, stderr=self.log_file)

    def wait_listening(self, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.02)
        raise RuntimeError("serve did not start listening")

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


def temp_files(data):
    # .tmp-lock is the disk backend's own lock file, not a staged write.
    return [p for p in data.rglob(".tmp-*") if p.name != ".tmp-lock"]


def snapshot(data):
    """Every file's digest; a live node may rename or remove files meanwhile."""
    out = {}
    for p in data.rglob("*"):
        try:
            if p.is_file():
                out[str(p.relative_to(data))] = hashlib.sha256(p.read_bytes()).hexdigest()
        except FileNotFoundError:
            pass
    return out


def stats(data):
    out = {}
    for p in data.rglob("*"):
        if p.relative_to(data).parts[0] == "_leader":
            continue  # lease renewals go on for ever; they are not the operation's writes
        try:
            st = p.lstat()
        except FileNotFoundError:
            continue
        out[str(p)] = (st.st_size, st.st_mtime_ns)
    return out


def kind_of(key):
    """Which step of the system a key belongs to, for the healing column."""
    name = key.rsplit("/", 1)[-1]
    if ".tmp-" in name and name != ".tmp-lock":
        return "temp file"
    if key.startswith("simple/") and key.count("/") == 1:
        return "global index"
    if key.startswith("simple/"):
        return "project view"
    if key.startswith("_dirty/"):
        return "marker"
    if key.startswith(("_state/", "_leader/", "_counters/")):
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


def violations(node, data):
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
            sidecar = data / "packages" / project / (f["filename"] + ".meta.json")
            try:
                if json.loads(sidecar.read_text())["sha256"] != f["hashes"]["sha256"]:
                    found.append(f"{f['filename']}: sidecar digest differs from the listing")
            except (OSError, ValueError, KeyError) as e:
                found.append(f"{f['filename']}: sidecar does not decode ({e})")
    packages = data / "packages"
    for pdir in packages.iterdir() if packages.exists() else []:
        if not pdir.is_dir():
            continue
        origin = pdir / ".origin"
        if origin.exists():
            try:
                json.loads(origin.read_text())["origin"]
            except (ValueError, KeyError) as e:
                found.append(f"{pdir.name}: claim does not decode ({e})")
        page = project_page(node, pdir.name)
        names = {f["filename"] for f in page["files"]} if page else set()
        for a in pdir.iterdir():
            if a.name.startswith(".") or a.name.endswith(COMPANIONS):
                continue
            status, _ = node.get(f"/files/{pdir.name}/{a.name}")
            if status == 200 and a.name not in names:
                found.append(f"{a.name} downloads but no page lists it")
    return found


class Op:
    """One writing operation: the stored state it starts from, its request and what
    the client sees of it ('done', 'absent' or a description of a half state)."""

    def __init__(self, name, template, send, seen, success=(200,), retry_ok=None, installs=None, node_args=()):
        self.name, self.template, self.send, self.seen, self.success = name, template, send, seen, success
        self.installs, self.node_args = installs, node_args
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
    cached = pathlib.Path("packages") / UPSTREAM_PROJECT / filename

    def send(node):
        status, body = node.get(f"/files/{UPSTREAM_PROJECT}/{filename}")
        return (status if hashlib.sha256(body).hexdigest() == sha else None), body

    def seen(node):
        on_disk = node.data / cached
        sidecar = node.data / (str(cached) + ".meta.json")
        if not on_disk.exists():
            # A mirror sidecar written before its bytes is not served: the next download fills again.
            return "absent"
        if on_disk.exists() and sidecar.exists() and hashlib.sha256(on_disk.read_bytes()).hexdigest() == sha:
            status, body = node.get(f"/files/{UPSTREAM_PROJECT}/{filename}")
            return "done" if status == 200 and hashlib.sha256(body).hexdigest() == sha else f"download {status}"
        return f"cached={on_disk.exists()} sidecar={sidecar.exists()}"
    return send, seen


def ops():
    up_send, up_seen = op_upload(PROJECT, "2.0")
    fresh_send, fresh_seen = op_upload(FRESH, "1.0")
    re_send, _ = op_upload(PROJECT, "1.0")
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
    ]


def quiet(data, node, settle=1.0, limit=12.0):
    """Waits until the process ended or the directory stopped changing; True when it ended."""
    deadline = time.monotonic() + limit
    last, since = None, time.monotonic()
    while time.monotonic() < deadline:
        if node.proc.poll() is not None:
            return True
        now = stats(data)
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= settle:
            return node.proc.poll() is not None
        time.sleep(0.1)
    return node.proc.poll() is not None


def wait_sound(node, data, seen, acked, limit=40.0):
    """Polls until the restarted node shows a sound state; returns (violations, what the op shows)."""
    deadline = time.monotonic() + limit
    while True:
        state = seen(node)
        problems = violations(node, data)
        if acked and state != "done":
            problems.append(f"acknowledged but the client sees: {state}")
        elif state not in ("done", "absent"):
            problems.append(f"half done: {state}")
        if "reconcile: sweep complete" not in node.log():
            problems.append("boot audit not finished")
        if not problems or time.monotonic() > deadline:
            return problems, state
        time.sleep(0.2)


def make_templates(binary, root):
    """`base`: one project with one wheel, settled. `damaged`: base plus a second file
    whose sidecar and views are gone and a stale temporary file, as a crash leaves them."""
    base = root / "base"
    node = Node(binary, root, base, "template.log")
    try:
        assert node.wait_listening(), node.log()
        status, body = request(node.port, *upload_request(PROJECT, "1.0"))
        assert status == 200, (status, body)
        status, body = request(node.port, *upload_request(PROJECT, "1.1"))
        assert status == 200, (status, body)
        deadline = time.monotonic() + 20
        while "reconcile: sweep complete" not in node.log() and time.monotonic() < deadline:
            time.sleep(0.1)
        quiet(base, node)
    finally:
        node.proc.send_signal(signal.SIGINT)
        node.proc.wait(timeout=30)
        node.log_file.close()
    shutil.rmtree(node.spool)
    damaged = root / "damaged"
    shutil.copytree(base, damaged)
    pkg = damaged / "packages" / PROJECT
    (pkg / (wheel_name(PROJECT, "1.1") + ".meta.json")).unlink()
    for view in (damaged / "simple" / PROJECT).iterdir():
        view.unlink()
    old = time.time() - 3600
    tmp = pkg / f".tmp-{time.time_ns()}-4242-7-{BASE_FILE}"
    tmp.write_bytes(b"half a write")
    os.utime(tmp, (old, old))
    return {"base": base, "damaged": damaged}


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


def run_point(binary, op, templates, work, n):
    """One abort point: the row of the table, and any violation found."""
    root = work / f"n{n}"
    root.mkdir()
    data = root / "data"
    shutil.copytree(templates[op.template], data)
    row = {"op": op.name, "n": n, "aborted": None, "acked": False, "healed": "", "retry": "", "problems": []}
    if op.send == "rebuild-index":
        env = {k: v for k, v in os.environ.items() if not k.startswith("MARLITH_")}
        env.update(HOME=str(root), MARLITH_FAULT_ABORT_AFTER_WRITES=str(n))
        r = subprocess.run([binary, "rebuild-index", "--data-dir", str(data)], capture_output=True, text=True,
                           cwd=root, env=env, timeout=60)
        row["acked"] = r.returncode == 0
        for line in r.stderr.splitlines():
            if "aborting before " in line:
                row["aborted"] = line.split("aborting before ", 1)[1].strip()
        (root / "spool").mkdir()
    else:
        node = Node(binary, root, data, "faulty.log", budget=n, extra=op.node_args)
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
            quiet(data, node)
            row["aborted"] = node.aborted_before()
        finally:
            node.kill()
    if row["aborted"] is None:
        row["acked"] = True
    after_abort = snapshot(data)
    # The restart holds a longer lease: on a loaded machine a renewal that times out fences
    # the boot audit, which then waits for the next interval (a gap noted in the report).
    node = Node(binary, root, data, "restart.log", extra=op.node_args, lease_ttl=15)
    try:
        if not node.wait_listening():
            row["problems"].append("restart failed: " + node.log()[-2000:])
            return row
        problems, state = wait_sound(node, data, op.seen, row["acked"])
        row["problems"] += problems
        row["seen"] = state
        healed = describe_change(after_abort, snapshot(data))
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
            problems, state = wait_sound(node, data, op.seen, True)
            row["problems"] += [f"after retry: {p}" for p in problems]
    finally:
        node.kill()
    left = temp_files(data)
    if left:
        # A write cut short leaves its staged copy; the start-up sweep removes those past
        # its age gate (another process may still be writing a younger one).
        old = time.time() - 2 * 3600
        for p in left:
            os.utime(p, (old, old))
        node = Node(binary, root, data, "aged.log", extra=op.node_args)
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


def sweep(binary, op, templates, work):
    """Every abort point of one operation, n = 0, 1, ... until it completes."""
    rows = []
    work = pathlib.Path(tempfile.mkdtemp(prefix=op.name.split(",")[0].replace(" ", "-") + "-", dir=work))
    for n in range(MAX_ABORT_POINTS):
        started = time.monotonic()
        row = run_point(binary, op, templates, work, n)
        row["secs"] = time.monotonic() - started
        rows.append(row)
        if row["aborted"] is None:
            return rows
        # Past the operation's own writes only lease renewals remain to abort on: once two
        # points in a row were acknowledged, died renewing the lease and left nothing to
        # heal, the operation is complete.
        tail = rows[-2:]
        if len(tail) == 2 and all(r["acked"] and r["aborted"].endswith("_leader/lease.json") and not r["healed"]
                                  and not r["problems"] and r.get("seen") == "done" for r in tail):
            return rows
    rows[-1]["problems"].append(f"still aborting after {MAX_ABORT_POINTS} writes")
    return rows


def table(rows):
    lines = ["operation | n | aborted before | acked | restart healed | retry | result"]
    for r in rows:
        result = "; ".join(r["problems"]) if r["problems"] else r.get("seen", "")
        if r.get("temp"):
            result += f" ({r['temp']})"
        lines.append(f"{r['op']} | {r['n']} ({r.get('secs', 0):.0f} s) | {r['aborted'] or 'completed'} | {'yes' if r['acked'] else 'no'} | "
                     f"{r['healed'] or '-'} | {r['retry'] or '-'} | {result}")
    return "\n".join(lines)


def run(binary, names=None, workers=4, work=None):
    work = pathlib.Path(work or tempfile.mkdtemp(prefix="crash-sweep-"))
    templates = make_templates(binary, work)
    chosen = [op for op in ops() if not names or op.name in names]
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        results = list(pool.map(lambda op: sweep(binary, op, templates, work), chosen))
    return [row for rows in results for row in rows], work


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=str(pathlib.Path(__file__).resolve().parents[2] / "build" / "marlith"))
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("ops", nargs="*")
    args = parser.parse_args()
    started = time.monotonic()
    rows, work = run(args.bin, args.ops, args.workers)
    print(table(rows))
    bad = [r for r in rows if r["problems"]]
    print(f"{len(rows)} abort points in {time.monotonic() - started:.0f} s; {len(bad)} with problems (kept in {work})")
    if not bad:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
