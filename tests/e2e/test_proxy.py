"""The upstream proxy end to end. Node A is a plain index filled by twine; node B
proxies it with a plaintext upstream on loopback (the upstream host is trusted on any
port). A scripted upstream covers the faults a real index would not produce."""
import concurrent.futures
import hashlib
import http.client
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import time
import urllib.parse
import urllib.request
import zipfile

import pytest

import s3_peer
from scripted_upstream import Project, Upstream, send, stall
from support.clients import ADMIN, UP, admin_call, chromium, get, pip_download, pip_install, twine
from support.dists import PY, build_project, padded_wheel, small_wheel
from support.nodes import CREDS, Server
from support.waits import wait_for

JSON = "application/vnd.pypi.simple.v1+json"


def proxy_node(marlith_bin, tmp_path, upstream_base, *extra, name="b", env=None):
    root = tmp_path / name
    root.mkdir(exist_ok=True)
    return Server(marlith_bin, root, *CREDS, "--proxy-upstream", upstream_base, "--allow-insecure-upstream",
                  "--exclude-newer", "", *extra, log_path=root / "stderr.log", env_extra=env)


def fetch(node, path, timeout=60):
    try:
        with urllib.request.urlopen(node.url(path), timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def access_lines(node, needle):
    node.out_file.flush()
    return [l for l in node.out_path.read_text().splitlines() if needle in l]


@pytest.fixture(scope="module")
def dists(tmp_path_factory):
    root = tmp_path_factory.mktemp("dists")
    dep = build_project(root, "proxdep", "1.0")
    app = build_project(root, "proxapp", "1.0")
    # proxapp needs proxdep: rebuild it with the dependency.
    pyproject = root / "proxapp-1.0" / "pyproject.toml"
    pyproject.write_text(pyproject.read_text().replace('requires-python = ">=3.8"',
                                                       'requires-python = ">=3.8"\ndependencies = ["proxdep"]'))
    shutil.rmtree(root / "dist-proxapp-1.0")
    subprocess.run([PY, "-m", "build", "--no-isolation", "--outdir", str(root / "dist-proxapp-1.0"),
                    str(root / "proxapp-1.0")], check=True, capture_output=True)
    app = sorted((root / "dist-proxapp-1.0").iterdir())
    newer_private = build_project(root, "corp-tool", "9.0")
    shadow = build_project(root, "ownpkg", "9.0")
    (root / "mine").mkdir()
    mine = build_project(root / "mine", "ownpkg", "1.0")
    return {"dep": dep, "app": app, "corp": newer_private, "shadow": shadow, "mine": mine}


def start_a(marlith_bin, root, dists):
    a = Server(marlith_bin, root, *CREDS, "--access-log", "--access-log-format", "clf",
               log_path=root / "stderr.log", out_path=root / "access.log")
    for files in (dists["dep"], dists["app"], dists["corp"], dists["shadow"]):
        r = twine(a, files)
        assert r.returncode == 0, r.stdout + r.stderr
    assert wait_for(lambda: get(a, "/simple/proxapp/", JSON)[0] == 200, 10)
    return a


@pytest.fixture(scope="module")
def upstream_a(marlith_bin, tmp_path_factory, dists):
    a = start_a(marlith_bin, tmp_path_factory.mktemp("a"), dists)
    yield a
    a.kill()


def test_pip_through_the_proxy_then_without_the_upstream(marlith_bin, tmp_path, dists):
    (tmp_path / "a").mkdir()
    a = start_a(marlith_bin, tmp_path / "a", dists)
    b = proxy_node(marlith_bin, tmp_path, a.url(""))
    try:
        r = pip_install(b, "proxapp", venv=tmp_path / "venv")
        assert r.returncode == 0, r.stdout + r.stderr
        assert "proxdep" in r.stdout

        data = b.data / "packages"
        wheel = next(f for f in dists["app"] if f.name.endswith(".whl"))
        stored = (data / "proxapp" / wheel.name).read_bytes()
        assert stored == wheel.read_bytes()
        listed = next(f for f in json.loads(get(a, "/simple/proxapp/", JSON)[1])["files"]
                      if f["filename"] == wheel.name)
        expected = ('{"sha256":"%s","size":%d,"version":"1.0","upload-time":"%s","requires-python":">=3.8",'
                    '"yanked":false,"origin":"mirror"}' % (hashlib.sha256(stored).hexdigest(), len(stored),
                                                            listed["upload-time"]))
        assert (data / "proxapp" / (wheel.name + ".meta.json")).read_text() == expected
        metadata = (data / "proxapp" / (wheel.name + ".metadata")).read_bytes()
        assert hashlib.sha256(metadata).hexdigest() == listed["core-metadata"]["sha256"]
        assert json.loads((data / "proxapp" / ".origin").read_text())["origin"] == "mirror"
        assert wait_for(lambda: (b.data / "simple" / "proxapp" / "index.html").exists(), 10)
        assert wait_for(lambda: (b.data / "simple" / "proxdep" / "index.json").exists(), 10)
    finally:
        b.kill()
        a.kill()

    # A is gone: after a restart B installs from its mirror copies.
    b = proxy_node(marlith_bin, tmp_path, a.url(""))
    try:
        r = pip_install(b, "proxapp", venv=tmp_path / "venv2")
        assert r.returncode == 0, r.stdout + r.stderr
    finally:
        b.kill()


def test_private_names_never_reach_the_upstream(marlith_bin, tmp_path, dists, upstream_a):
    def upstream_hits():
        return len(access_lines(upstream_a, "ownpkg")), len(access_lines(upstream_a, "corp-tool"))

    # A private upload claims its name; the upstream's newer versions stay out of sight.
    b = proxy_node(marlith_bin, tmp_path, upstream_a.url(""))
    try:
        assert twine(b, dists["mine"]).returncode == 0
        assert wait_for(lambda: get(b, "/simple/ownpkg/", JSON)[0] == 200, 10)
        before = upstream_hits()
        status, body = get(b, "/simple/ownpkg/", JSON)
        names = [f["filename"] for f in json.loads(body)["files"]]
        assert status == 200 and names and all("9.0" not in n for n in names)
        assert get(b, "/files/ownpkg/ownpkg-9.0-py3-none-any.whl")[0] == 404
        # A project the upstream lacks: 404, nothing written.
        assert get(b, "/simple/nowhere-pkg/")[0] == 404
        assert get(b, "/files/nowhere-pkg/nowhere_pkg-1.0-py3-none-any.whl")[0] == 404
        assert not (b.data / "packages" / "nowhere-pkg").exists()
    finally:
        b.kill()

    # A reserved pattern keeps a name from the upstream with no claim at all.
    b = proxy_node(marlith_bin, tmp_path, upstream_a.url(""), "--private-pattern", "corp-*", name="b2")
    try:
        assert get(b, "/simple/corp-tool/", JSON)[0] == 404
        assert get(b, "/files/corp-tool/corp_tool-9.0-py3-none-any.whl")[0] == 404
    finally:
        b.kill()
    time.sleep(0.3)
    assert upstream_hits() == before


def test_single_flight_of_a_hundred_cold_gets(marlith_bin, tmp_path, dists, upstream_a):
    b = proxy_node(marlith_bin, tmp_path, upstream_a.url(""))
    try:
        sdist = next(f for f in dists["dep"] if f.name.endswith(".tar.gz"))
        path = f"/files/proxdep/{sdist.name}"
        before = len(access_lines(upstream_a, f"GET {path} "))
        with concurrent.futures.ThreadPoolExecutor(100) as pool:
            answers = list(pool.map(lambda _: get(b, path), range(100)))
        assert all(s == 200 and body == sdist.read_bytes() for s, body in answers)
        time.sleep(0.3)
        assert len(access_lines(upstream_a, f"GET {path} ")) == before + 1
    finally:
        b.kill()


# ---- The scripted upstream ----

@pytest.fixture
def scripted():
    up = Upstream()
    yield up
    up.close()


def wheel_name(project):
    return f"{project.replace('-', '_')}-1.0-py3-none-any.whl"


def redirect_forever(h, name, data):
    send(h, 302, b"", extra={"Location": "/hop/0"})


def to_link_local(h, name, data):
    send(h, 302, b"", extra={"Location": "http://169.254.169.254/latest/meta-data/"})


def longer_than_declared(h, name, data):
    send(h, 200, data + data)


def page_answer(status, body, content_type=None):
    return lambda h: send(h, status, body, content_type)


FAULTS = [
    # project, listed fields, file answer, page answer, file requests, log text
    ("bad-sha", {"hashes": {"sha256": "0" * 64}}, None, None, 3, "sha256 mismatch for"),
    ("too-long", {}, longer_than_declared, None, 3, "declares Content-Length"),
    ("stalls", {}, stall, None, 3, "proxy: download failed; retrying"),
    ("redirects", {}, redirect_forever, None, 3, "too many redirects (> 10) fetching upstream URL"),
    ("link-local", {}, to_link_local, None, 1, "169.254.169.254 is a private/loopback/link-local address"),
    # A listed host name that resolves only to loopback: refused as the connection opens.
    ("named-loopback", lambda port: {"url": f"http://localhost:{port}/files/named-loopback/"
                                            f"{wheel_name('named-loopback')}"}, None, None, 0,
     "refusing to connect to 'localhost': resolves only to private/loopback addresses"),
    ("not-modified", {}, None, page_answer(304, b""), 0, "source returned 304 without a conditional request"),
    ("login-page", {}, None, page_answer(200, b"<html>sign in</html>", "text/html"), 0,
     "source returned an HTML page (Content-Type: text/html)"),
    ("huge-page", {}, None, page_answer(200, b" " * (64 * 1024 * 1024 + 1), "application/json"), 0,
     "upstream index exceeds 67108864 bytes (Content-Length)"),
]


def test_scripted_upstream_refusals_store_nothing(marlith_bin, tmp_path, scripted):
    for project, listed, file_answer, page, _, _ in FAULTS:
        name = wheel_name(project)
        listed = listed(scripted.port) if callable(listed) else listed
        scripted.add(Project(project, files={name: b"x" * 1000}, listed={name: listed}, file_answer=file_answer,
                             page=page))
    b = proxy_node(marlith_bin, tmp_path, scripted.base, env={"MARLITH_FAULT_DOWNLOAD_GRACE_SECS": "0"})
    try:
        def one(case):
            project = case[0]
            return fetch(b, f"/files/{project}/{wheel_name(project)}")[0]
        with concurrent.futures.ThreadPoolExecutor(len(FAULTS)) as pool:
            statuses = list(pool.map(one, FAULTS))
        log = b.log()
        for (project, _, _, page, file_requests, text), status in zip(FAULTS, statuses):
            assert status == (404 if page else 503), project
            per_try = 11 if project == "redirects" else 1
            got = scripted.count(f"/files/{project}/")
            hops = scripted.count("/hop/") if project == "redirects" else 0
            assert got + hops == file_requests * per_try, project
            assert text in log, project
            # At most the mirror claim, taken before the download; no file, sidecar or companion.
            kept = sorted(p.name for p in (b.data / "packages" / project).glob("*")) \
                if (b.data / "packages" / project).exists() else []
            assert kept in ([], [".origin"]), (project, kept)
            if file_requests <= 1:  # a guard refusal is tried once: no retry, no sleep
                retried = [l for l in log.splitlines()
                           if "proxy: download failed; retrying" in l and wheel_name(project) in l]
                assert retried == [], (project, retried)
        assert log.count("proxy: download failed; retrying") >= 2 * 4
        # The three tries of one file are 2 s and then 4 s apart (at least).
        tries = scripted.times("/files/bad-sha/")
        assert len(tries) == 3
        assert tries[1] - tries[0] >= 1.9 and tries[2] - tries[1] >= 3.9, tries
    finally:
        b.kill()


def test_upper_case_digest_and_guarded_listing_hosts(marlith_bin, tmp_path, scripted):
    data = b"upper case digest"
    name = wheel_name("upper")
    scripted.add(Project("upper", files={name: data},
                         listed={name: {"hashes": {"sha256": hashlib.sha256(data).hexdigest().upper()}}}))
    other = Upstream(host="127.0.0.2")
    try:
        far = wheel_name("far")
        other.add(Project("far", files={far: b"far away"}))
        scripted.add(Project("far", files={far: b"far away"}, listed={far: {"url": f"{other.base}/files/far/{far}"}}))
        b = proxy_node(marlith_bin, tmp_path, scripted.base)
        try:
            assert get(b, f"/files/upper/{name}") == (200, data)
            sidecar = json.loads((b.data / "packages" / "upper" / (name + ".meta.json")).read_text())
            assert sidecar["sha256"] == hashlib.sha256(data).hexdigest()
            assert get(b, f"/files/far/{far}")[0] == 503
            assert other.count("/") == 0
            assert "127.0.0.2 is a private/loopback/link-local address" in b.log()
        finally:
            b.kill()
        b = proxy_node(marlith_bin, tmp_path, scripted.base, "--proxy-allow-cidr", "127.0.0.2/32", name="b2")
        try:
            assert get(b, f"/files/far/{far}") == (200, b"far away")
            assert other.count("/files/far/") == 1
        finally:
            b.kill()
    finally:
        other.close()


def test_forward_proxy_does_not_carry_guarded_hosts(marlith_bin, tmp_path, scripted):
    # The forward proxy is the scripted server itself: it answers absolute-form targets.
    name = wheel_name("via-proxy")
    port = scripted.port
    scripted.add(Project("via-proxy", files={name: b"x"},
                         listed={name: {"url": f"http://localhost:{port}/files/via-proxy/{name}"}}))
    b = proxy_node(marlith_bin, tmp_path, f"http://upstream.invalid:{port}",
                   "--proxy-allow-host", "upstream.invalid", env={"HTTP_PROXY": scripted.base, "http_proxy": scripted.base})
    try:
        status, _ = get(b, f"/files/via-proxy/{name}")
        assert status == 503
        assert "refusing to connect to 'localhost'" in b.log()
        assert scripted.count("/files/") == 0 and scripted.count("http://localhost") == 0
    finally:
        b.kill()


def test_streamed_fill_holds_the_tail(marlith_bin, tmp_path, scripted):
    size = 20 * 1024 * 1024
    name = wheel_name("big")
    scripted.add(Project("big", files={name: os.urandom(size)}, file_answer=stall))
    for i in range(2):
        bad = wheel_name(f"big-bad{i}")
        scripted.add(Project(f"big-bad{i}", files={bad: os.urandom(size)},
                             listed={bad: {"hashes": {"sha256": "0" * 64}}}))
    b = proxy_node(marlith_bin, tmp_path, scripted.base)
    try:
        conn = http.client.HTTPConnection("127.0.0.1", b.port, timeout=5)
        conn.request("GET", f"/files/big/{name}")
        resp = conn.getresponse()
        assert resp.status == 200 and int(resp.getheader("Content-Length")) == size
        got = 0
        try:
            while True:
                chunk = resp.read1(1 << 20)
                if not chunk:
                    break
                got += len(chunk)
        except (socket.timeout, TimeoutError):
            pass
        conn.close()
        assert 0 < got <= size - 65536

        # Cut short: over HTTP/1.1 the connection closes before Content-Length is reached
        # (curl's partial file, 18); over HTTP/2 the stream is reset (curl's stream error, 92).
        for i, (flag, code) in enumerate((([], 18), (["--http2-prior-knowledge"], 92))):
            r = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{size_download}", *flag,
                                b.url(f"/files/big-bad{i}/{wheel_name(f'big-bad{i}')}")],
                               capture_output=True, text=True, timeout=60)
            assert r.returncode == code, (flag, r.returncode, r.stderr)
            assert int(r.stdout or 0) <= size - 65536
        assert "proxy: aborting a partially streamed artifact" in b.log()
    finally:
        b.kill()


def quarantined_page(up, project):
    def page(h):
        doc = json.loads(up.page_of(project))
        doc["project-status"] = {"status": "quarantined"}
        send(h, 200, json.dumps(doc).encode(), JSON)
    return page


def test_a_project_quarantined_upstream_is_refused_before_a_byte(marlith_bin, tmp_path, scripted):
    # The upstream's own page says quarantined: the first request is refused like every
    # later one, whether the file would be sent as it arrives (the wheel, over the
    # threshold) or once stored (the sdist); nothing is fetched or stored.
    wheel = padded_wheel(tmp_path, "quar_streamed", "1.0", 300 * 1024)
    sdist = "quar-1.0.tar.gz"
    for project in (scripted.add(Project("quar", files={sdist: b"s" * 1000})),
                    scripted.add(Project("quar-streamed", files={wheel.name: wheel.read_bytes()}))):
        project.page = quarantined_page(scripted, project)
    b = proxy_node(marlith_bin, tmp_path, scripted.base, "--proxy-stream-threshold", "131072")
    try:
        # pip handed the wheel's URL (a lock file, a pinned URL) as the first request.
        venv = tmp_path / "venv"
        subprocess.run([PY, "-m", "venv", str(venv)], check=True, capture_output=True, timeout=120)
        r = subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "download", "--no-deps", "--no-cache-dir",
                            "--disable-pip-version-check", "-d", str(tmp_path / "got"),
                            b.url(f"/files/quar-streamed/{wheel.name}")], capture_output=True, text=True, timeout=180)
        assert r.returncode != 0 and "403" in r.stdout + r.stderr, r.stdout + r.stderr
        assert not (tmp_path / "got" / wheel.name).exists()
        for path in (f"/files/quar/{sdist}", f"/files/quar/{sdist}", f"/files/quar-streamed/{wheel.name}"):
            status, body = get(b, path)
            assert status == 403, (path, status, body)
            assert json.loads(body)["error"] == "project quarantined upstream"
        assert scripted.count("/files/") == 0
        for project in ("quar", "quar-streamed"):
            folder = b.data / "packages" / project
            stored = sorted(p.name for p in folder.glob("*")) if folder.exists() else []
            assert not [n for n in stored if n.startswith("quar")], stored
        assert "proxy: aborting a partially streamed artifact" not in b.log()
    finally:
        b.kill()


def test_a_project_quarantined_here_lists_no_files_on_the_proxied_page(marlith_bin, tmp_path, scripted):
    # Upstream still calls the project active, but this index quarantined it: downloads
    # are refused, so neither page form may offer a file, as the stored view offers none.
    wheel = small_wheel(tmp_path, "quarhere", "1.0")
    scripted.add(Project("quarhere", files={wheel.name: wheel.read_bytes()}))
    b = proxy_node(marlith_bin, tmp_path, scripted.base)
    try:
        assert get(b, f"/files/quarhere/{wheel.name}")[0] == 200
        status = b'{"status":"quarantined","reason":"held here"}'
        assert admin_call(b, "POST", "/project/quarhere/status", status)[0] == 200
        # Within the listing memo's minute: the page comes from the listing upstream gave.
        code, body = get(b, f"/files/quarhere/{wheel.name}")
        assert code == 403 and json.loads(body)["error"] == "project quarantined upstream", (code, body)
        code, body = get(b, "/simple/quarhere/", JSON)
        page = json.loads(body)
        assert code == 200 and page["files"] == [] and page["project-status"]["status"] == "quarantined", body
        code, body = get(b, "/simple/quarhere/")
        assert code == 200 and "/files/" not in body.decode(), body
        assert '<meta name="pypi:project-status" content="quarantined">' in body.decode(), body
    finally:
        b.kill()


def test_a_deleted_or_frozen_name_is_not_fetched_again(marlith_bin, tmp_path, scripted):
    # Under a mirror claim, the markers that replication and a private delete leave:
    # a tombstone and a freeze marker. Neither name is fetched, stored or served.
    wheels = {v: small_wheel(tmp_path, "good", v) for v in ("1.0", "2.0", "2.1")}
    scripted.add(Project("good", files={w.name: w.read_bytes() for w in wheels.values()}))
    b = proxy_node(marlith_bin, tmp_path, scripted.base)
    try:
        first = wheels["1.0"]
        assert get(b, f"/files/good/{first.name}") == (200, first.read_bytes())
        folder = b.data / "packages" / "good"
        assert json.loads((folder / ".origin").read_text())["origin"] == "mirror"
        fenced = {wheels["2.0"].name: ".tombstone", wheels["2.1"].name: ".frozen"}
        for name, marker in fenced.items():
            (folder / f"{name}{marker}").write_text(json.dumps({"filename": name}))
        before = scripted.count("/files/")
        for name in fenced:
            for _ in range(2):
                assert get(b, f"/files/good/{name}")[0] == 404, name
            assert not (folder / name).exists() and not (folder / f"{name}.meta.json").exists(), name
        assert scripted.count("/files/") == before
        assert b.log().count("proxy: caching artifact") == 1
    finally:
        b.kill()


def make_ca(tmp_path):
    ca_key, ca_cert = tmp_path / "ca.key", tmp_path / "ca.pem"
    key, csr, cert = tmp_path / "srv.key", tmp_path / "srv.csr", tmp_path / "srv.pem"
    run = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(ca_key), "-out", str(ca_cert),
        "-days", "2", "-subj", "/CN=marlith test CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(csr), "-subj", "/CN=127.0.0.1")
    ext = tmp_path / "ext.cnf"
    ext.write_text("subjectAltName=IP:127.0.0.1\n")
    run("x509", "-req", "-in", str(csr), "-CA", str(ca_cert), "-CAkey", str(ca_key), "-CAcreateserial",
        "-out", str(cert), "-days", "2", "-extfile", str(ext))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(cert), str(key))
    return ca_cert, ctx


def test_tls_upstream_with_a_private_ca(marlith_bin, tmp_path, dists):
    ca, ctx = make_ca(tmp_path)
    up = Upstream(tls=ctx)
    try:
        wheel = next(f for f in dists["dep"] if f.name.endswith(".whl"))
        up.add(Project("proxdep", files={wheel.name: wheel.read_bytes()}))
        root = tmp_path / "plain"
        root.mkdir()
        b = Server(marlith_bin, root, *CREDS, "--proxy-upstream", up.base, "--exclude-newer", "",
                   log_path=root / "stderr.log")
        try:
            assert get(b, "/simple/proxdep/")[0] == 404
            assert "proxy: upstream listing fetch failed" in b.log()
        finally:
            b.kill()
        root = tmp_path / "trusting"
        root.mkdir()
        b = Server(marlith_bin, root, *CREDS, "--proxy-upstream", up.base, "--exclude-newer", "",
                   "--upstream-ca-cert", str(ca), log_path=root / "stderr.log")
        try:
            r = pip_install(b, "proxdep", venv=tmp_path / "venv")
            assert r.returncode == 0, r.stdout + r.stderr
        finally:
            b.kill()
    finally:
        up.close()


def test_bad_start_up_settings(marlith_bin, tmp_path):
    empty = tmp_path / "empty.pem"
    empty.write_text("no certificates here\n")
    cases = [
        (["--upstream-ca-cert", str(empty)], f"--upstream-ca-cert bundle {empty} contained no PEM certificates"),
        (["--proxy-upstream", "https://pypi.example", "--proxy-allow-cidr", "10.0.0.0/33"],
         "--proxy-allow-cidr '10.0.0.0/33' is not a valid CIDR"),
    ]
    for args, text in cases:
        r = subprocess.run([marlith_bin, "serve", "--data-dir", str(tmp_path / "d"), "--bind-addr", "127.0.0.1:0", *args],
                           capture_output=True, text=True, timeout=30, env={"HOME": str(tmp_path), "PATH": "/usr/bin:/bin"})
        assert r.returncode == 1 and text in r.stderr, r.stderr


def test_the_page_carries_the_digest_of_the_stored_bytes(marlith_bin, tmp_path, scripted):
    # Upstream later serves other bytes under a name the index already holds: the page
    # must name what the download serves, or every pinned install fails its hash check.
    (tmp_path / "first").mkdir()
    (tmp_path / "later").mkdir()
    first = padded_wheel(tmp_path / "first", "heldpkg", "1.0", 64)
    later = padded_wheel(tmp_path / "later", "heldpkg", "1.0", 64)
    project = scripted.add(Project("heldpkg", files={first.name: first.read_bytes()}))
    b = proxy_node(marlith_bin, tmp_path, scripted.base)
    try:
        assert get(b, f"/files/heldpkg/{first.name}") == (200, first.read_bytes())
    finally:
        b.kill()
    project.files[first.name] = later.read_bytes()
    # A restart starts with no listing memo: the page comes straight from upstream.
    b = proxy_node(marlith_bin, tmp_path, scripted.base)
    try:
        stored = hashlib.sha256(first.read_bytes()).hexdigest()
        status, body = get(b, "/simple/heldpkg/", JSON)
        row = next(f for f in json.loads(body)["files"] if f["filename"] == first.name)
        assert status == 200 and row["hashes"]["sha256"] == stored and row["size"] == first.stat().st_size
        status, body = get(b, "/simple/heldpkg/")
        assert status == 200 and f"#sha256={stored}" in body.decode()
        r = pip_download(b, tmp_path / "dl", "heldpkg==1.0", venv=tmp_path / "venv-dl")
        assert r.returncode == 0, r.stdout + r.stderr
        assert (tmp_path / "dl" / first.name).read_bytes() == first.read_bytes()
    finally:
        b.kill()


def test_a_yank_made_here_reaches_the_proxied_page(marlith_bin, tmp_path, scripted):
    # The operator yanks a filled file here: the page installers read is the proxied one,
    # so it must say so in both forms, as the stored view does, and un-yanking here must
    # lift it again, whatever upstream lists.
    old, new = (small_wheel(tmp_path, "yankhere", v) for v in ("1.0", "2.0"))
    scripted.add(Project("yankhere", files={w.name: w.read_bytes() for w in (old, new)}))
    b = proxy_node(marlith_bin, tmp_path, scripted.base)
    try:
        assert get(b, f"/files/yankhere/{new.name}")[0] == 200
        yank = f"/files/yankhere/{new.name}/yank"
        assert admin_call(b, "POST", yank, b"broken <build> & \"more\"")[0] == 200

        def pages():
            _, body = get(b, "/simple/yankhere/", JSON)
            row = next(f for f in json.loads(body)["files"] if f["filename"] == new.name)
            _, html = get(b, "/simple/yankhere/")
            anchor = next(a for a in html.decode().split("<br/>") if f">{new.name}<" in a)
            return row["yanked"], 'data-yanked="' in anchor and anchor.split('data-yanked="')[1].split('"')[0]

        assert wait_for(lambda: pages() == ('broken <build> & "more"', "broken &lt;build&gt; &amp; &quot;more&quot;"),
                        10), pages()
        # pip leaves a yanked file alone unless pinned to it.
        r = pip_download(b, tmp_path / "dl", "yankhere", venv=tmp_path / "venv-dl")
        assert r.returncode == 0, r.stdout + r.stderr
        assert sorted(p.name for p in (tmp_path / "dl").iterdir()) == [old.name]
        assert admin_call(b, "DELETE", yank)[0] == 200
        assert wait_for(lambda: pages() == (False, False), 10), pages()
    finally:
        b.kill()


def proxy_counters(node):
    status, body = get(node, "/metrics")
    assert status == 200
    return {l.split()[0]: int(float(l.split()[1])) for l in body.decode().splitlines()
            if l.startswith("marlith_proxy_")}


def test_proxy_counters_move_on_metrics(marlith_bin, tmp_path, scripted):
    good = small_wheel(tmp_path, "count-good", "1.0")
    scripted.add(Project("count-good", files={good.name: good.read_bytes()}))
    scripted.add(Project("count-guarded", files={wheel_name("count-guarded"): b"x" * 1000},
                         file_answer=to_link_local))
    scripted.add(Project("count-page", page=page_answer(500, b"down")))
    big = padded_wheel(tmp_path, "count_cut", "1.0", 300 * 1024)
    scripted.add(Project("count-cut", files={big.name: big.read_bytes()},
                         listed={big.name: {"hashes": {"sha256": "0" * 64}}}))
    b = proxy_node(marlith_bin, tmp_path, scripted.base, "--proxy-stream-threshold", "131072",
                   env={"MARLITH_FAULT_DOWNLOAD_GRACE_SECS": "0"})
    try:
        assert set(proxy_counters(b).values()) == {0}
        cases = [
            # request, expected status, counters it raises
            ("/simple/count-good/", 200, {"listing_fetches"}),
            (f"/files/count-good/{good.name}", 200, {"artifacts_cached"}),
            ("/simple/count-absent/", 404, {"listing_fetches"}),
            ("/simple/count-page/", 404, {"listing_fetches", "listing_errors"}),
            (f"/files/count-guarded/{wheel_name('count-guarded')}", 503, {"listing_fetches", "artifact_errors"}),
            (f"/files/count-cut/{big.name}", None, {"listing_fetches", "artifact_errors", "stream_aborts"}),
        ]
        for path, want, raised in cases:
            before = proxy_counters(b)
            if want is None:
                subprocess.run(["curl", "-sS", "-o", "/dev/null", b.url(path)], capture_output=True, timeout=60)
            else:
                assert fetch(b, path)[0] == want, path

            def moved():
                after = proxy_counters(b)
                return {k[len("marlith_proxy_"):-len("_total")]: after[k] - before[k] for k in after
                        if after[k] != before[k]}
            # A streamed fill goes on retrying after its follower was cut off.
            assert wait_for(lambda: moved() == {k: 1 for k in raised}, 20), (path, moved())
    finally:
        b.kill()


def pause_midway(seconds):
    def answer(h, name, data):
        h.send_response(200)
        h.send_header("Content-Length", str(len(data)))
        h.end_headers()
        h.wfile.write(data[:len(data) // 2])
        h.wfile.flush()
        time.sleep(seconds)
        h.wfile.write(data[len(data) // 2:])
        h.wfile.flush()
    return answer


def test_a_slow_fill_keeps_its_claim_through_the_audit(marlith_bin, tmp_path, scripted):
    # The upstream pauses far longer than the intent grace, across several audits: the
    # audit must not take the new project's mirror claim away under the running fill.
    wheel = padded_wheel(tmp_path, "slowfill", "1.0", 3 * 1024 * 1024)
    scripted.add(Project("slowfill", files={wheel.name: wheel.read_bytes()}, file_answer=pause_midway(9)))
    b = proxy_node(marlith_bin, tmp_path, scripted.base, "--intent-grace-secs", "3",
                   "--reconcile-interval-secs", "1", "--proxy-stream-threshold", "1048576")
    try:
        status, body = fetch(b, f"/files/slowfill/{wheel.name}")
        assert status == 200 and body == wheel.read_bytes(), (status, len(body))
        folder = b.data / "packages" / "slowfill"
        # The streamed body ends before the detached fill publishes what it spooled.
        assert wait_for(lambda: (folder / wheel.name).exists(), 10), b.log()[-2000:]
        assert (folder / wheel.name).read_bytes() == wheel.read_bytes()
        assert json.loads((folder / ".origin").read_text())["origin"] == "mirror"
        assert get(b, f"/files/slowfill/{wheel.name}") == (200, wheel.read_bytes())
        assert scripted.count("/files/") == 1
    finally:
        b.kill()


def test_names_too_long_for_the_storage_are_not_filled(marlith_bin, tmp_path, scripted):
    # A fill meets the limits an upload of the same name meets: the page leaves the file
    # out, and a direct request is answered with the limit, the same on every retry.
    from replication_peers import serve
    from support.nodes import own_moto_or_skip
    from test_storage_limits import NAME_MAX, sdist_name
    moto = own_moto_or_skip(tmp_path)
    try:
        bucket = s3_peer.new_bucket(moto.info, "longnames")
        proxy_args = ("--proxy-upstream", scripted.base, "--allow-insecure-upstream", "--exclude-newer", "")
        cases = [
            # store, project, stored name length, refused name length, text of the refusal
            ("directory", lambda: proxy_node(marlith_bin, tmp_path, scripted.base, name="dir"), "longdir", 236, 250,
             f"the {NAME_MAX}-byte limit per name"),
            ("object store", lambda: serve(marlith_bin, tmp_path / "s3", [bucket], "--storage-prefix", "x" * 800,
                                           *proxy_args, default_url=moto.info[0]), "longs3", 60, 180,
             "file name too long for its project: storage keys of up to"),
        ]
        (tmp_path / "s3").mkdir()
        for store, start, project, fits, over, text in cases:
            short, long_ = sdist_name(project, fits), sdist_name(project, over)
            scripted.add(Project(project, files={short: b"s" * 100, long_: b"l" * 100}))
            node = start()
            try:
                status, body = get(node, f"/simple/{project}/", JSON)
                assert status == 200 and [f["filename"] for f in json.loads(body)["files"]] == [short], store
                for _ in range(2):
                    status, body = get(node, f"/files/{project}/{long_}")
                    assert status == 404 and text in json.loads(body)["error"], (store, status, body)
                assert get(node, f"/files/{project}/{short}") == (200, b"s" * 100), store
                assert scripted.count(f"/files/{project}/{long_}") == 0, store
                assert "proxy: refusing to cache a file whose names this storage cannot hold" in node.log(), store
            finally:
                node.kill()
    finally:
        moto.stop()


# Names an upload is refused under, listed upstream with the digest of real bytes.
UNFIT_NAMES = ["../other/other-1.0.tar.gz", "sub/dir-1.0.tar.gz", "back\\slash-1.0.tar.gz", "sp ace-1.0.tar.gz",
               'q"><b>-1.0.tar.gz', "unfit-1.0.tar.gz?x=1", "unfit-1.0.tar.gz#frag", "pct%41-1.0.tar.gz",
               "caf\u00e9-1.0.tar.gz", "ctl\x01-1.0.tar.gz", "", "..", ".origin", "unfit-1.0.tar.gz.metadata",
               "unfit-1.0.tar.gz.meta.json", "x" * 250 + "-1.0.tar.gz"]


def test_names_an_upload_may_not_carry_are_never_offered_or_filled(marlith_bin, tmp_path, scripted):
    # The pages write names into links unencoded and the operator's routes find a file
    # only by a name an upload could carry: an upstream name outside that is left out of
    # both forms of the page, never fetched, never stored, and its companion not relayed.
    data = small_wheel(tmp_path, "unfit", "1.0")
    good = data.name
    digest = hashlib.sha256(data.read_bytes()).hexdigest()
    meta = {"core-metadata": True, "provenance": f"/files/unfit/{good}.provenance"}
    entries = [{"filename": n, "url": f"/files/unfit/{good}", "hashes": {"sha256": digest}, **meta}
               for n in UNFIT_NAMES + [good]]
    page = json.dumps({"meta": {"api-version": "1.1"}, "files": entries}).encode()
    scripted.add(Project("unfit", files={good: data.read_bytes()}, page=lambda h: send(h, 200, page, JSON)))
    b = proxy_node(marlith_bin, tmp_path, scripted.base)
    try:
        status, body = get(b, "/simple/unfit/", JSON)
        assert status == 200 and [f["filename"] for f in json.loads(body)["files"]] == [good], body
        status, body = get(b, "/simple/unfit/")
        assert status == 200 and body.decode().count("<a href=") == 1 and f'/files/unfit/{good}#' in body.decode()
        for name in UNFIT_NAMES:
            quoted = urllib.parse.quote(name, safe="")
            for suffix in ("", ".metadata", ".provenance"):
                assert get(b, f"/files/unfit/{quoted}{suffix}")[0] == 404, (name, suffix)
        assert scripted.count("/files/") == 0
        assert sorted(p.name for p in (b.data / "packages").rglob("*") if p.is_file()) == []
        assert get(b, f"/files/unfit/{good}") == (200, data.read_bytes())
    finally:
        b.kill()


def test_core_metadata_of_a_file_url_with_a_fragment(marlith_bin, tmp_path, scripted):
    # A listing may give file URLs with their digest in a fragment. The metadata file is
    # the URL without it plus ".metadata"; keeping the fragment would ask for the wheel
    # itself (a fragment is never sent), and relay or store the wheel as its metadata.
    wheel = small_wheel(tmp_path, "fragpkg", "1.0")
    with zipfile.ZipFile(wheel) as z:
        metadata = z.read(next(n for n in z.namelist() if n.endswith(".dist-info/METADATA")))
    digest = hashlib.sha256(wheel.read_bytes()).hexdigest()
    path = f"/files/fragpkg/{wheel.name}"
    entry = {"filename": wheel.name, "url": f"{path}#sha256={digest}", "hashes": {"sha256": digest},
             "core-metadata": True}
    page = json.dumps({"meta": {"api-version": "1.1"}, "files": [entry]}).encode()
    scripted.add(Project("fragpkg", files={wheel.name: wheel.read_bytes(), f"{wheel.name}.metadata": metadata},
                         page=lambda h: send(h, 200, page, JSON)))
    b = proxy_node(marlith_bin, tmp_path, scripted.base)
    try:
        # Relayed before the file is held, then stored by the fill and served from storage.
        assert get(b, f"{path}.metadata") == (200, metadata)
        assert get(b, path) == (200, wheel.read_bytes())
        assert (b.data / "packages" / "fragpkg" / f"{wheel.name}.metadata").read_bytes() == metadata
        assert get(b, f"{path}.metadata") == (200, metadata)
        assert [p for _, p in scripted.requests if p == path] == [path]
    finally:
        b.kill()


def test_the_proxy_says_why_it_leaves_files_out(marlith_bin, tmp_path, scripted):
    # Held back by the default exclude-newer window: the HTML page and the log say how
    # many and by which option. Yanked upstream: the refusal's body says so and names
    # the option that would fetch it.
    old, new, yanked = (small_wheel(tmp_path, "whyproj", v) for v in ("1.0", "2.0", "3.0"))
    now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    meta = {"core-metadata": {"sha256": "0" * 64}}
    scripted.add(Project("whyproj", files={w.name: w.read_bytes() for w in (old, new, yanked)},
                         listed={old.name: {"upload-time": "2020-01-01T00:00:00Z"}, new.name: {"upload-time": now},
                                 yanked.name: {"upload-time": "2020-01-02T00:00:00Z", "yanked": "broken", **meta}}))
    root = tmp_path / "why"
    root.mkdir()
    b = Server(marlith_bin, root, *CREDS, "--proxy-upstream", scripted.base, "--allow-insecure-upstream",
               log_path=root / "stderr.log")
    try:
        for _ in range(2):
            status, body = get(b, "/simple/whyproj/")
            assert status == 200 and new.name not in body.decode()
            assert "1 file is held back: uploaded upstream within the --exclude-newer cutoff (7 days)" in body.decode()
        status, body = get(b, "/simple/whyproj/", JSON)
        assert sorted(f["filename"] for f in json.loads(body)["files"]) == [old.name, yanked.name]
        assert b.log().count("proxy: upstream files held back by --exclude-newer") == 1
        # Before a file of it is held here, the project page shows what /simple/ offers.
        held = "1 file is held back: uploaded upstream within the --exclude-newer cutoff (7 days)"
        status, body = get(b, "/project/whyproj/")
        text = body.decode()
        assert status == 200 and "served from the upstream index" in text and held in text, text[-2000:]
        assert old.name in text and yanked.name in text and new.name not in text, text[-2000:]
        assert get(b, "/project/nosuchproj/")[0] == get(b, "/simple/nosuchproj/")[0] == 404
        for path in (f"/files/whyproj/{yanked.name}", f"/files/whyproj/{yanked.name}.metadata"):
            status, body = get(b, path)
            assert status == 404, (path, status, body)
            error = json.loads(body)["error"]
            assert "yanked upstream" in error and "include-yanked" in error, (path, error)
        assert scripted.count(f"/files/whyproj/{yanked.name}") == 0
        assert get(b, f"/files/whyproj/{old.name}") == (200, old.read_bytes())
        # The project's own page, once a file of it is held here, says the same.
        assert wait_for(lambda: get(b, "/project/whyproj/")[0] == 200, 20)
        status, body = get(b, "/project/whyproj/")
        assert status == 200 and held in body.decode() and old.name in body.decode(), body.decode()[-2000:]
        assert b.log().count("proxy: upstream files held back by --exclude-newer") == 1
        # What a browser shows of both pages.
        for path in ("/project/whyproj/", "/simple/whyproj/"):
            dom = chromium(b, tmp_path, path)
            assert held in dom and old.name in dom and new.name not in dom, (path, dom[-2000:])
    finally:
        b.kill()


# Without private names reserved, and with them (where the name must be reserved too,
# or the last upload of the way out is refused in turn).
@pytest.mark.parametrize("reserved", [[], ["--private-prefix", "demo"]])
def test_a_mirror_owned_name_moves_to_private_as_the_refusal_says(marlith_bin, tmp_path, scripted, reserved):
    (tmp_path / "up").mkdir()
    (tmp_path / "mine").mkdir()
    cached = small_wheel(tmp_path / "up", "moveme", "1.0")
    scripted.add(Project("moveme", files={cached.name: cached.read_bytes()}))
    b = proxy_node(marlith_bin, tmp_path, scripted.base, *reserved)
    try:
        assert get(b, f"/files/moveme/{cached.name}") == (200, cached.read_bytes())
        mine = small_wheel(tmp_path / "mine", "moveme", "2.0")
        r = twine(b, [mine])
        out = r.stdout + r.stderr
        hint = ("Package 'moveme' is mirror-owned; private uploads are rejected. To make it private: remove "
                "packages/moveme/* but .origin, run `marlith origin release moveme`, then upload again")
        if reserved:
            # The first step, done as written; the next upload's refusal gives the rest.
            first = ("Package 'moveme' is mirror-owned; private uploads are rejected. To make it private, first "
                     "reserve it (--private-pattern) and restart the server; the next upload's refusal says the rest")
            assert r.returncode != 0 and first in " ".join(out.split()), out
            b.kill()
            b = proxy_node(marlith_bin, tmp_path, scripted.base, *reserved, "--private-pattern", "moveme")
            r = twine(b, [mine])
            out = r.stdout + r.stderr
        assert r.returncode != 0 and hint in " ".join(out.split()), out
        # What the hint says, done as written.
        folder = b.data / "packages" / "moveme"
        for p in folder.iterdir():
            if p.name != ".origin":
                p.unlink()
        # A change marker still pending is refused with "consumes it within a tick": try again,
        # as the refusal says.
        rel = None

        def released():
            nonlocal rel
            rel = subprocess.run([marlith_bin, "origin", "release", "moveme", "--data-dir", str(b.data)],
                                 capture_output=True, text=True, timeout=60)
            return rel.returncode == 0 or "within a tick" not in rel.stderr

        wait_for(released, 20, 0.2)
        assert rel.returncode == 0, rel.stderr
        r = twine(b, [mine])
        assert r.returncode == 0, r.stdout + r.stderr
        assert json.loads((folder / ".origin").read_text())["origin"] == "private"
    finally:
        b.kill()


def test_a_private_prefix_limits_uploads_to_reserved_names_as_the_readme_says(marlith_bin, tmp_path, scripted):
    (tmp_path / "mine").mkdir()
    tools = small_wheel(tmp_path / "mine", "tools", "1.0")
    own = small_wheel(tmp_path / "mine", "demo-lib", "1.0")
    b = proxy_node(marlith_bin, tmp_path, scripted.base, "--private-prefix", "demo")
    try:
        assert twine(b, [own]).returncode == 0
        r = twine(b, [tools])
        refusal = "Package 'tools' is not a reserved private name (reserved: demo, demo-*)"
        assert r.returncode != 0 and refusal in " ".join((r.stdout + r.stderr).split()), r.stdout + r.stderr
        # What the README says to do: add a pattern for it.
        b.kill()
        b = proxy_node(marlith_bin, tmp_path, scripted.base, "--private-prefix", "demo", "--private-pattern", "tools")
        r = twine(b, [tools])
        assert r.returncode == 0, r.stdout + r.stderr
    finally:
        b.kill()
