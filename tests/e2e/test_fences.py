"""A deleted or frozen file name fences every spelling of it, its own included, for
every writer and reader: twine uploads, sync copies, proxied pages and pip, stored views,
and replication between two moto_server buckets, against the real binary."""
import io
import json
import shutil
import subprocess
import tarfile
import time
import zipfile


import s3_peer
from replication_peers import get_object, package_objects, put_object, serve, sha256
from scripted_upstream import Project, Upstream
from support.clients import ADMIN, admin_call, get, twine
from support.dists import PY, build_project, small_wheel, wheel_bytes
from support.nodes import CREDS, Server, own_moto_or_skip
from support.waits import wait_for
from test_sync import sync


def respelled(path, name):
    """`path` under the file name `name`, with other bytes: one more member."""
    out = path.parent / "respelled" / name
    out.parent.mkdir(exist_ok=True)
    if name.endswith(".whl"):
        shutil.copy(path, out)
        with zipfile.ZipFile(out, "a") as z:
            z.writestr("extra.txt", "other bytes\n")
    else:
        buf = io.BytesIO()
        with tarfile.open(path, "r:gz") as src, tarfile.open(fileobj=buf, mode="w:gz") as dst:
            for m in src.getmembers():
                dst.addfile(m, src.extractfile(m) if m.isfile() else None)
            extra = tarfile.TarInfo(src.getmembers()[0].name.split("/")[0] + "/extra.txt")
            extra.size = 12
            dst.addfile(extra, io.BytesIO(b"other bytes\n"))
        out.write_bytes(buf.getvalue())
    return out


def listed(node, project):
    status, body = get(node, f"/simple/{project}/", "application/vnd.pypi.simple.v1+json")
    return {f["filename"] for f in json.loads(body)["files"]} if status == 200 else set()


def run_fences(node, tmp_path, plant_frozen):
    tomb = next(f for f in build_project(tmp_path, "tomb", "1.0") if f.name.endswith(".whl"))
    foo = next(f for f in build_project(tmp_path, "foo_bar", "1.0") if f.name.endswith(".tar.gz"))
    frz = next(f for f in build_project(tmp_path, "frz", "1.0") if f.name.endswith(".tar.gz"))
    assert (tomb.name, foo.name, frz.name) == ("tomb-1.0-py3-none-any.whl", "foo_bar-1.0.tar.gz", "frz-1.0.tar.gz")
    for f, project in ((tomb, "tomb"), (foo, "foo-bar")):
        r = twine(node, [f])
        assert r.returncode == 0, r.stdout + r.stderr
        assert wait_for(lambda: f.name in listed(node, project), 20)
        assert admin_call(node, "DELETE", f"/files/{project}/{f.name}")[0] == 204
    plant_frozen("packages/frz/frz-1.0.tar.gz.frozen", b'{"filename":"frz-1.0.tar.gz"}')

    cases = [(tomb, "tomb", "Tomb-1.0-py3-none-any.whl"), (tomb, "tomb", "TOMB-1.0-py3-none-any.whl"),
             (foo, "foo-bar", "Foo_Bar-1.0.tar.gz"), (foo, "foo-bar", "foo-bar-1.0.tar.gz"),
             (foo, "foo-bar", "foo.bar-1.0.tar.gz"), (frz, "frz", "Frz-1.0.tar.gz"), (frz, "frz", "frz-1.0.tar.gz")]
    for original, project, spelling in cases:
        r = twine(node, [respelled(original, spelling)])
        out = r.stdout + r.stderr
        assert r.returncode != 0 and "409" in out, (spelling, out)
        assert get(node, f"/files/{project}/{spelling}")[0] == 404, spelling
    for project in ("tomb", "foo-bar", "frz"):
        assert listed(node, project) == set(), project
    # Another version of a fenced project is no spelling of the fenced name.
    newer = next(f for f in build_project(tmp_path, "tomb", "1.1") if f.name.endswith(".whl"))
    r = twine(node, [respelled(newer, "Tomb-1.1-py3-none-any.whl")])
    assert r.returncode == 0, r.stdout + r.stderr


def test_every_spelling_is_fenced_on_a_local_directory(marlith_bin, tmp_path):
    node = Server(marlith_bin, tmp_path, *CREDS, log_path=tmp_path / "serve.log")
    try:
        def plant(key, body):
            path = node.data / key
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(body)
        run_fences(node, tmp_path, plant)
    finally:
        node.kill()


def test_every_spelling_is_fenced_on_two_buckets(marlith_bin, tmp_path):
    m = own_moto_or_skip(tmp_path)
    try:
        a, b = s3_peer.new_bucket(m.info, "fa"), s3_peer.new_bucket(m.info, "fb")
        node = serve(marlith_bin, tmp_path, [a, b], default_url=m.info[0])
        try:
            def plant(key, body):
                for bucket in (a, b):
                    put_object(m.info, bucket, key, body)
            run_fences(node, tmp_path, plant)
        finally:
            node.kill()
    finally:
        m.stop()


def plant_file(node, key, body=b"{}"):
    path = node.data / key
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(body)


# (marker suffix, the spelling that carries it, the version it fences): each case fences
# one version of "plain"; 9.0 stays free.
PAGE_CASES = [(".tombstone", "Plain-1.0-py3-none-any.whl", "1.0"), (".tombstone", "plain-2.0-py3-none-any.whl", "2.0"),
              (".frozen", "PLAIN-3.0-py3-none-any.whl", "3.0"), (".frozen", "plain-4.0-py3-none-any.whl", "4.0"),
              (".mirror-quarantined", "Plain-5.0-py3-none-any.whl", "5.0"),
              (".mirror-quarantined", "plain-6.0-py3-none-any.whl", "6.0")]


def test_proxied_pages_and_stored_views_leave_out_every_fenced_spelling(marlith_bin, tmp_path):
    versions = [v for _, _, v in PAGE_CASES] + ["9.0"]
    up = Upstream()
    up.add(Project("plain", files={f"plain-{v}-py3-none-any.whl": wheel_bytes("plain", v)[1]
                                   for v in versions}))
    root = tmp_path / "node"
    root.mkdir()
    node = Server(marlith_bin, root, *CREDS, "--proxy-upstream", up.base, "--allow-insecure-upstream",
                  "--exclude-newer", "", log_path=root / "serve.log")
    try:
        for suffix, spelling, _ in PAGE_CASES:
            plant_file(node, f"packages/plain/{spelling}{suffix}")
        status, body = get(node, "/simple/plain/", "application/vnd.pypi.simple.v1+json")
        assert status == 200, body
        assert [f["filename"] for f in json.loads(body)["files"]] == ["plain-9.0-py3-none-any.whl"]
        status, html = get(node, "/simple/plain/", "text/html")
        assert status == 200 and b"plain-9.0-py3-none-any.whl" in html
        for v in versions[:-1]:
            assert f"plain-{v}-".encode() not in html, v
            assert get(node, f"/files/plain/plain-{v}-py3-none-any.whl")[0] == 404, v
            assert get(node, f"/files/plain/plain-{v}-py3-none-any.whl.metadata")[0] == 404, v
        # pip is never offered a file that answers 404: the pin finds nothing, the bare
        # name the free version.
        out = tmp_path / "pip"
        pinned = subprocess.run([PY, "-m", "pip", "download", "--no-deps", "--no-cache-dir", "--disable-pip-version-check",
                                 "--index-url", node.url("/simple/"), "-d", str(out), "plain==1.0"],
                                capture_output=True, text=True, timeout=120)
        assert pinned.returncode != 0 and "No matching distribution" in pinned.stderr, pinned.stderr
        free = subprocess.run([PY, "-m", "pip", "download", "--no-deps", "--no-cache-dir", "--disable-pip-version-check",
                               "--index-url", node.url("/simple/"), "-d", str(out), "plain"],
                              capture_output=True, text=True, timeout=120)
        assert free.returncode == 0, free.stderr
        assert sorted(p.name for p in out.iterdir()) == ["plain-9.0-py3-none-any.whl"]

        # A stored view: a file that a marker of another spelling fences gets no row.
        kept = [small_wheel(tmp_path, "kept", v) for v in ("1.0", "1.1")]
        assert twine(node, [kept[0]]).returncode == 0
        assert wait_for(lambda: listed(node, "kept") == {kept[0].name}, 20)
        plant_file(node, "packages/kept/Kept-1.0-py3-none-any.whl.frozen")
        assert twine(node, [kept[1]]).returncode == 0  # a change the worker rebuilds the view for
        assert wait_for(lambda: listed(node, "kept") == {kept[1].name}, 20), listed(node, "kept")
    finally:
        node.kill()
        up.close()


# Stored uploads with a marker planted beside them under another spelling: every reader
# of one node answers alike. A set-aside marker beside a private upload hides nothing.
def test_every_reader_answers_alike_for_a_marker_of_another_spelling(marlith_bin, tmp_path):
    node = Server(marlith_bin, tmp_path, *CREDS, log_path=tmp_path / "serve.log")
    try:
        # (version, the marker planted beside the stored file, served)
        cases = [("1.0", "Mark-1.0-py3-none-any.whl.tombstone", False),
                 ("2.0", "MARK-2.0-py3-none-any.whl.frozen", False),
                 ("3.0", "mark-3.0-py3-none-any.whl.frozen", False),
                 ("4.0", "Mark-4.0-py3-none-any.whl.mirror-quarantined", True),
                 ("5.0", None, True)]
        wheels = [small_wheel(tmp_path, "mark", v) for v, *_ in cases]
        r = twine(node, wheels)
        assert r.returncode == 0, r.stdout + r.stderr
        assert wait_for(lambda: listed(node, "mark") == {w.name for w in wheels}, 20), listed(node, "mark")
        for (_, marker, _), wheel in zip(cases, wheels):
            if marker:
                plant_file(node, f"packages/mark/{marker}")
        newer = small_wheel(tmp_path, "mark", "6.0")
        assert twine(node, [newer]).returncode == 0  # a change the worker rebuilds the view for
        served = {w.name for (_, _, ok), w in zip(cases, wheels) if ok} | {newer.name}
        assert wait_for(lambda: listed(node, "mark") == served, 20), listed(node, "mark")
        status, html = get(node, "/simple/mark/", "text/html")
        assert status == 200
        for (version, marker, ok), wheel in zip(cases, wheels):
            assert (wheel.name.encode() in html) == ok, version
            want = 200 if ok else 404
            assert get(node, f"/files/mark/{wheel.name}")[0] == want, version
            assert get(node, f"/files/mark/{wheel.name}.metadata")[0] == want, version
    finally:
        node.kill()


# The upload-time repair is a writer of the file's sidecar: a marker of another spelling,
# which leaves the file out of the views, refuses it as its own marker does.
def test_a_repair_is_refused_for_a_file_fenced_under_another_spelling(marlith_bin, tmp_path):
    node = Server(marlith_bin, tmp_path, *CREDS, log_path=tmp_path / "serve.log")
    try:
        # (version, the marker planted beside the stored file, status, answer)
        cases = [("1.0", "Rep-1.0-py3-none-any.whl.tombstone", 409, b"cannot repair a deleted or quarantined artifact"),
                 ("2.0", "REP-2.0-py3-none-any.whl.frozen", 409, b"cannot repair a deleted or quarantined artifact"),
                 ("3.0", "rep-3.0-py3-none-any.whl.frozen", 409, b"cannot repair a deleted or quarantined artifact"),
                 ("4.0", None, 200, b"")]
        wheels = [small_wheel(tmp_path, "rep", v) for v, *_ in cases]
        r = twine(node, wheels)
        assert r.returncode == 0, r.stdout + r.stderr
        for (version, marker, status, answer), wheel in zip(cases, wheels):
            if marker:
                plant_file(node, f"packages/rep/{marker}")
            sidecar = node.data / "packages" / "rep" / (wheel.name + ".meta.json")
            before = sidecar.read_bytes()
            repair = json.dumps({"sha256": sha256(wheel.read_bytes()), "upload-time": "2021-06-01T00:00:00Z"})
            got = admin_call(node, "POST", f"/files/rep/{wheel.name}/upload-time", repair.encode())
            assert got == (status, answer), version
            assert (sidecar.read_bytes() == before) == (status != 200), version
        assert wait_for(lambda: listed(node, "rep") == {wheels[-1].name}, 20), listed(node, "rep")
    finally:
        node.kill()


def test_sync_is_refused_for_every_spelling_of_a_frozen_file(marlith_bin, tmp_path):
    exact, other = "tomb_pkg-3.0-py3-none-any.whl", "Tomb.Pkg-3.0-py3-none-any.whl"
    body = wheel_bytes("tomb_pkg", "3.0")[1]
    source = Upstream()
    source.add(Project("tomb-pkg", files={exact: body, other: body}))
    (tmp_path / "b").mkdir()
    b = Server(marlith_bin, tmp_path / "b", *CREDS, log_path=tmp_path / "b.log")
    try:
        plant_file(b, f"packages/tomb-pkg/{exact}.frozen", json.dumps({"filename": exact}).encode())
        for run in range(2):
            r = sync(marlith_bin, tmp_path, "--from", source.base, "--to", b.url(""), "--admin-user", ADMIN[0],
                     "--admin-pass", ADMIN[1], "--include-package", "tomb-pkg", "--exclude-newer", "", "--no-progress")
            assert r.returncode == 0, r.stderr
            for name in (exact, other):
                assert f"skipping {name}" in r.stderr, (run, name, r.stderr)
                assert not (b.data / "packages/tomb-pkg" / name).exists(), (run, name)
    finally:
        b.kill()
        source.close()


def test_a_tombstone_and_a_live_spelling_on_two_buckets_converge(marlith_bin, tmp_path):
    """What a tombstone written while one bucket was away and another spelling uploaded
    while the other was away leave: the fence wins on both buckets, the live spelling is
    set aside, and the passes after say nothing more of it."""
    m = own_moto_or_skip(tmp_path)
    try:
        a, b = s3_peer.new_bucket(m.info, "ta"), s3_peer.new_bucket(m.info, "tb")
        claim = b'{"origin":"private","nonce":"' + b"0" * 32 + b'"}'
        fenced, live = "baz_qux-2.0.tar.gz", "Baz.Qux-2.0.tar.gz"
        rival = b"other bytes of baz.qux 2.0"
        side = {"sha256": sha256(rival), "size": len(rival), "version": "2.0", "upload-time": "2026-01-01T00:00:00Z",
                "upload-epoch-ms": 1767225600000, "yanked": False, "origin": "private"}
        node = serve(marlith_bin, tmp_path, [a, b], "--reconcile-interval-secs", "1", default_url=m.info[0])
        try:
            tomb = json.dumps({"filename": fenced}).encode()
            for bucket in (a, b):
                put_object(m.info, bucket, "packages/baz-qux/.origin", claim)
                put_object(m.info, bucket, f"packages/baz-qux/{fenced}.tombstone", tomb)
            put_object(m.info, b, f"packages/baz-qux/{live}", rival)
            put_object(m.info, b, f"packages/baz-qux/{live}.meta.json",
                       json.dumps(side, separators=(",", ":")).encode())
            for bucket in (a, b):
                assert wait_for(lambda: set(package_objects(m.info, bucket, "baz-qux")) ==
                                {".origin", f"{fenced}.tombstone"}, 30), \
                    (bucket, sorted(package_objects(m.info, bucket, "baz-qux")))
            kept = {k: get_object(m.info, b, k) for k in s3_peer.keys(m.info, b, "_quarantine/baz-qux/")}
            h = sha256(rival)[:12]
            # The bytes, and beside them the sidecar that says when and how they came.
            assert kept.get(f"_quarantine/baz-qux/{live}@{h}") == rival, sorted(kept)
            assert json.loads(kept[f"_quarantine/baz-qux/{live}.meta.json@{h}"]) == side, sorted(kept)
            said = [l for l in node.log().splitlines() if "another spelling" in l]
            assert said
            # Its upload had been answered: an operator must hear of it.
            assert any("ERROR" in l and "an acknowledged upload is set aside" in l and live in l
                       and f"{live}.meta.json@{h}" in l for l in said), said
            time.sleep(3)  # a few passes more, which find nothing to say
            assert [l for l in node.log().splitlines() if "another spelling" in l] == said
            assert live not in listed(node, "baz-qux")
            r = twine(node, [respelled_sdist(tmp_path, live)])
            assert r.returncode != 0 and "409" in r.stdout + r.stderr, r.stdout + r.stderr
        finally:
            node.kill()
    finally:
        m.stop()


def respelled_sdist(tmp_path, name):
    sdist = next(f for f in build_project(tmp_path, "baz_qux", "2.0") if f.name.endswith(".tar.gz"))
    return respelled(sdist, name)
