"""A deleted or frozen file name fences every spelling of it: twine uploads against the
real binary on a local data directory and on two moto_server buckets."""
import io
import json
import shutil
import tarfile
import zipfile


import s3_peer
from marlith_server import Server
from replication_peers import own_moto_or_skip, put_object, serve
from test_flow import CREDS, admin_call, build_project, get, twine, wait_for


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
             (foo, "foo-bar", "foo.bar-1.0.tar.gz"), (frz, "frz", "Frz-1.0.tar.gz")]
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
