"""The simple index and downloads against real installers: pip over the JSON API, curl
over the HTML pages, conditional and compressed answers, ranges, HEAD and the read
credential, on a data directory laid out with the index's own encoders."""
import base64
import gzip
import hashlib
import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

from support.clients import pip
from support.nodes import Server

PROJECT = "tiny-demo"
VERSION = "0.1.0"


def seed_tool(marlith_bin):
    path = os.path.join(os.path.dirname(marlith_bin), "e2e_seed_index")
    if not os.path.exists(path):
        pytest.fail(f"seed tool not found at {path}; build first")
    return path


@pytest.fixture(scope="module")
def dists(tmp_path_factory):
    """A wheel and an sdist of a tiny project, built offline."""
    src = tmp_path_factory.mktemp("tiny")
    (src / "tiny_demo").mkdir()
    (src / "tiny_demo" / "__init__.py").write_text('GREETING = "hello from tiny-demo"\n')
    (src / "pyproject.toml").write_text(
        "[build-system]\nrequires = [\"setuptools\"]\nbuild-backend = \"setuptools.build_meta\"\n\n"
        f"[project]\nname = \"{PROJECT}\"\nversion = \"{VERSION}\"\nrequires-python = \">=3.8\"\n\n"
        "[tool.setuptools]\npackages = [\"tiny_demo\"]\n")
    out = tmp_path_factory.mktemp("dist")
    r = subprocess.run(["/usr/bin/python3", "-m", "build", "--no-isolation", "--outdir", str(out), str(src)],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    wheels = list(out.glob("*.whl"))
    sdists = list(out.glob("*.tar.gz"))
    assert len(wheels) == 1 and len(sdists) == 1, list(out.iterdir())
    return wheels[0], sdists[0]


def seeded_data(marlith_bin, tmp_path, files):
    data = tmp_path / "data"
    r = subprocess.run([seed_tool(marlith_bin), str(data), *map(str, files)], capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    return data


@pytest.fixture
def index(marlith_bin, tmp_path, dists):
    seeded_data(marlith_bin, tmp_path, dists)
    # The seeded views are compared across requests: no boot audit may rewrite them meanwhile.
    s = Server(marlith_bin, tmp_path, env_extra={"MARLITH_AUDIT_ON_BOOT": "false"})
    yield s
    s.kill()


def curl(url, *args):
    """Returns (status, lower-cased headers, body bytes)."""
    r = subprocess.run(["curl", "-sS", "--http1.1", "-D", "-", "-o", "/dev/stderr", *args, url],
                       capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr
    blocks = r.stdout.decode("latin-1").split("\r\n\r\n")
    head = [b for b in blocks if b.startswith("HTTP/")][-1].split("\r\n")
    headers = {}
    for line in head[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), value.strip())
    return int(head[0].split()[1]), headers, r.stderr


def test_pip_downloads_and_installs_through_the_json_api(index, dists, tmp_path):
    wheel, sdist = dists
    simple = index.url("/simple/")

    got = tmp_path / "got"
    r = pip("download", "--index-url", simple, "--no-deps", "-d", str(got), PROJECT, cwd=tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    assert sorted(p.name for p in got.iterdir()) == [wheel.name]
    assert (got / wheel.name).read_bytes() == wheel.read_bytes()

    r = pip("download", "--index-url", simple, "--no-deps", "--no-binary", ":all:", "--no-build-isolation",
            "-d", str(tmp_path / "got-sdist"), PROJECT, cwd=tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    assert (tmp_path / "got-sdist" / sdist.name).read_bytes() == sdist.read_bytes()

    target = tmp_path / "target"
    r = pip("install", "--index-url", simple, "--no-deps", "--target", str(target), PROJECT, cwd=tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    probe = subprocess.run([sys.executable, "-c", "import tiny_demo; print(tiny_demo.GREETING)"],
                           env={"PYTHONPATH": str(target)}, capture_output=True, text=True)
    assert probe.stdout.strip() == "hello from tiny-demo", probe.stderr

    # pip's own Accept header gets JSON, which names both files with their digests.
    accept = ("application/vnd.pypi.simple.v1+json, application/vnd.pypi.simple.v1+html; q=0.1, "
              "text/html; q=0.01")
    status, headers, body = curl(index.url(f"/simple/{PROJECT}/"), "-H", f"Accept: {accept}")
    assert status == 200
    assert headers["content-type"] == "application/vnd.pypi.simple.v1+json"
    page = json.loads(body)
    assert page["name"] == PROJECT
    files = {f["filename"]: f for f in page["files"]}
    assert set(files) == {wheel.name, sdist.name}
    assert files[wheel.name]["hashes"]["sha256"] == hashlib.sha256(wheel.read_bytes()).hexdigest()
    assert files[wheel.name]["requires-python"] == ">=3.8"


def test_html_pages_and_conditional_answers(index, dists):
    wheel, sdist = dists
    status, headers, body = curl(index.url("/simple/"), "-H", "Accept: text/html")
    assert status == 200
    assert headers["content-type"] == "text/html; charset=utf-8"
    assert headers["vary"] == "Accept, Accept-Encoding"
    assert headers["cache-control"] == "no-cache"
    assert f'href="/simple/{PROJECT}/"'.encode() in body

    status, headers, body = curl(index.url(f"/simple/{PROJECT}/"), "-H", "Accept: text/html")
    assert status == 200 and headers["content-type"] == "text/html; charset=utf-8"
    sha = hashlib.sha256(wheel.read_bytes()).hexdigest()
    assert f'href="/files/{PROJECT}/{wheel.name}#sha256={sha}"'.encode() in body
    assert f'data-requires-python="&gt;=3.8"'.encode() in body
    assert sdist.name.encode() in body
    tag = headers["etag"]
    assert tag == '"' + hashlib.sha256(body).hexdigest() + '"'

    status, headers, body = curl(index.url(f"/simple/{PROJECT}/"), "-H", "Accept: text/html",
                                 "-H", f"If-None-Match: {tag}")
    assert (status, body) == (304, b"")
    assert headers["etag"] == tag and "content-type" not in headers

    # The root JSON page lists the project; index.json is JSON whatever Accept says.
    status, headers, body = curl(index.url("/simple/index.json"), "-H", "Accept: text/html")
    assert status == 200 and headers["content-type"] == "application/vnd.pypi.simple.v1+json"
    assert [p["name"] for p in json.loads(body)["projects"]] == [PROJECT]


def test_gzip_only_when_accepted(marlith_bin, tmp_path, dists):
    # Enough projects that the root page is worth compressing.
    many = []
    for i in range(60):
        f = tmp_path / "many" / f"project-number-{i:03d}-0.1.tar.gz"
        f.parent.mkdir(exist_ok=True)
        f.write_bytes(b"not really an archive %d" % i)
        many.append(f)
    seeded_data(marlith_bin, tmp_path, [*dists, *many])
    s = Server(marlith_bin, tmp_path)
    try:
        status, plain_headers, plain = curl(s.url("/simple/"), "-H", "Accept: text/html")
        assert status == 200 and "content-encoding" not in plain_headers
        status, headers, packed = curl(s.url("/simple/"), "-H", "Accept: text/html", "-H",
                                       "Accept-Encoding: gzip")
        assert status == 200
        assert headers["content-encoding"] == "gzip"
        assert gzip.decompress(packed) == plain
        assert headers["etag"] != plain_headers["etag"]
        # Either tag revalidates the compressed answer.
        for tag in (headers["etag"], plain_headers["etag"]):
            status, _, body = curl(s.url("/simple/"), "-H", "Accept-Encoding: gzip", "-H", f"If-None-Match: {tag}")
            assert (status, body) == (304, b"")
    finally:
        s.kill()


def test_core_metadata_compressed_and_revalidated(marlith_bin, tmp_path):
    """A wheel's core metadata goes out gzip when the client accepts it, with an entity tag
    of its own that revalidates to 304, and plain to a client that does not."""
    import zipfile
    from support.clients import twine
    from support.nodes import CREDS
    meta = ("Metadata-Version: 2.1\nName: meta-demo\nVersion: 1.0\n\n" + "A long description line.\n" * 200).encode()
    wheel = tmp_path / "meta_demo-1.0-py3-none-any.whl"
    with zipfile.ZipFile(wheel, "w") as z:
        z.writestr("meta_demo/__init__.py", "")
        z.writestr("meta_demo-1.0.dist-info/METADATA", meta)
        z.writestr("meta_demo-1.0.dist-info/WHEEL",
                   "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n")
        z.writestr("meta_demo-1.0.dist-info/RECORD", "")
    s = Server(marlith_bin, tmp_path, *CREDS)
    try:
        r = twine(s, [wheel])
        assert r.returncode == 0, r.stdout + r.stderr
        url = s.url(f"/files/meta-demo/{wheel.name}.metadata")
        status, plain_headers, plain = curl(url)
        assert (status, plain) == (200, meta) and "content-encoding" not in plain_headers
        for _ in range(2):
            status, headers, body = curl(url, "--compressed")
            assert status == 200 and headers["content-encoding"] == "gzip" and body == meta, headers
            assert headers["vary"] == "Accept-Encoding"
            assert headers["cache-control"] == "public, max-age=31536000, immutable"
            assert headers["etag"] != plain_headers["etag"]
        for tag in (headers["etag"], plain_headers["etag"]):
            status, again, body = curl(url, "--compressed", "-H", f"If-None-Match: {tag}")
            assert (status, body) == (304, b""), tag
            assert again["etag"] == headers["etag"] and "content-type" not in again
    finally:
        s.kill()


def test_redirect_to_the_normalised_name(index):
    for target, location in [("/simple/Tiny_Demo/", f"/simple/{PROJECT}/"),
                             ("/simple/Tiny.Demo", f"/simple/{PROJECT}/"),
                             ("/simple/TINY-demo/index.json", f"/simple/{PROJECT}/index.json")]:
        status, headers, body = curl(index.url(target))
        assert (status, headers.get("location"), body) == (301, location, b""), target
    status, _, body = curl(index.url("/simple/no-such-project/"))
    assert (status, body) == (404, b"")


def test_downloads_with_range_and_head(index, dists):
    wheel, _ = dists
    data = wheel.read_bytes()
    url = index.url(f"/files/{PROJECT}/{wheel.name}")

    status, headers, body = curl(url)
    assert status == 200 and body == data
    assert headers["cache-control"] == "public, max-age=31536000, immutable"

    status, headers, body = curl(url, "-H", "Range: bytes=10-99")
    assert status == 206
    assert body == data[10:100]
    assert headers["content-range"] == f"bytes 10-99/{len(data)}"

    status, headers, body = curl(url, "-I")
    assert status == 200
    assert data[-64:] not in body  # -I writes the head alone
    assert headers["content-length"] == str(len(data))

    for bad in (f"/files/{PROJECT}/{wheel.name}.meta.json", f"/files/{PROJECT}/.hidden",
                f"/files/{PROJECT}/nothing-1.0.tar.gz", f"/files/{PROJECT}/a%5Cb-1.0.tar.gz"):
        status, _, body = curl(index.url(bad))
        assert (status, body) == (404, b""), bad


def test_read_credential(marlith_bin, tmp_path, dists):
    wheel, _ = dists
    seeded_data(marlith_bin, tmp_path, dists)
    s = Server(marlith_bin, tmp_path, "--read-user", "reader", "--read-pass", "s3cret")
    try:
        for path in ("/simple/", f"/simple/{PROJECT}/", f"/files/{PROJECT}/{wheel.name}"):
            status, headers, body = curl(s.url(path))
            assert (status, body) == (401, b"Unauthorized"), path
            assert headers["www-authenticate"].startswith("Basic")
            status, _, _ = curl(s.url(path), "-u", "reader:wrong")
            assert status == 401, path
            status, headers, _ = curl(s.url(path), "-u", "reader:s3cret")
            assert status == 200, path
        # Under a credential, artifacts may only sit in private caches.
        _, headers, _ = curl(s.url(f"/files/{PROJECT}/{wheel.name}"), "-u", "reader:s3cret")
        assert headers["cache-control"] == "private, max-age=31536000, immutable"
        assert "Authorization" in headers["vary"]

        r = pip("download", "--index-url", f"http://reader:s3cret@127.0.0.1:{s.port}/simple/", "--no-deps",
                "-d", str(tmp_path / "got"), PROJECT, cwd=tmp_path)
        assert r.returncode == 0, r.stdout + r.stderr
        assert (tmp_path / "got" / wheel.name).read_bytes() == wheel.read_bytes()
    finally:
        s.kill()
