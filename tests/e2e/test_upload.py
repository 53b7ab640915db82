"""Uploads through the legacy upload API with real tools: `python3 -m build`, twine, curl."""
import hashlib
import io
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tarfile
import time
import warnings
import zipfile

import pytest

from support.clients import curl_upload, twine
from support.nodes import Server

UPLOADER = ("up", "up-pass")
ADMIN = ("admin", "admin-pass")
READER = ("reader", "read-pass")


class UploadServer(Server):
    """`marlith serve` on a fresh data directory, with all three credential pairs."""

    def __init__(self, marlith_bin, root, stale_spools=()):
        self.spool = root / "spool"
        self.spool.mkdir()
        for name in stale_spools:
            (self.spool / name).write_bytes(b"left by a crashed process")
        super().__init__(marlith_bin, root, "--spool-dir", str(self.spool),
                         "--uploader-user", UPLOADER[0], "--uploader-pass", UPLOADER[1],
                         "--admin-user", ADMIN[0], "--admin-pass", ADMIN[1],
                         "--read-user", READER[0], "--read-pass", READER[1], log_path=root / "serve.log")

    def log_text(self):
        return self.log()

    def peak_rss_kib(self):
        for line in pathlib.Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
        raise AssertionError("no VmHWM")

    def stop(self):
        self.kill()


@pytest.fixture
def server(marlith_bin, tmp_path):
    s = UploadServer(marlith_bin, tmp_path)
    yield s
    s.stop()


@pytest.fixture(scope="module")
def dists(tmp_path_factory):
    """An sdist and a wheel of a tiny project, built offline."""
    root = tmp_path_factory.mktemp("project")
    (root / "demo_upload").mkdir()
    (root / "demo_upload" / "__init__.py").write_text("VALUE = 1\n")
    (root / "pyproject.toml").write_text(
        '[build-system]\nrequires = ["setuptools", "wheel"]\nbuild-backend = "setuptools.build_meta"\n\n'
        '[project]\nname = "demo-upload"\nversion = "0.1.0"\ndescription = "A demo"\n'
        'requires-python = ">=3.8"\n\n[tool.setuptools]\npackages = ["demo_upload"]\n')
    r = subprocess.run(["/usr/bin/python3", "-m", "build", "--no-isolation", "--outdir", str(root / "dist"), str(root)],
                       capture_output=True, text=True, cwd=root)
    assert r.returncode == 0, r.stdout + r.stderr
    files = sorted((root / "dist").iterdir())
    assert [f.suffix for f in files] == [".gz", ".whl"], files
    return files


def stored_tree(server):
    return sorted(str(p.relative_to(server.data)) for p in server.data.rglob("*") if p.is_file())


def test_twine_uploads_sdist_and_wheel(server, dists):
    r = twine(server, dists, UPLOADER)
    assert r.returncode == 0, r.stdout + r.stderr

    project = server.data / "packages" / "demo-upload"
    for dist in dists:
        stored = project / dist.name
        assert stored.read_bytes() == dist.read_bytes()
        sidecar = json.loads((project / (dist.name + ".meta.json")).read_text())
        assert list(sidecar) == ["sha256", "size", "version", "upload-time", "upload-epoch-ms", "requires-python",
                                 "yanked", "origin"]
        assert sidecar["sha256"] == hashlib.sha256(dist.read_bytes()).hexdigest()
        assert sidecar["size"] == dist.stat().st_size
        assert sidecar["version"] == "0.1.0"
        assert sidecar["requires-python"] == ">=3.8"
        assert sidecar["yanked"] is False and sidecar["origin"] == "private"
    wheel = next(d for d in dists if d.suffix == ".whl")
    metadata = (project / (wheel.name + ".metadata")).read_text()
    assert "Name: demo-upload" in metadata and "Version: 0.1.0" in metadata
    assert json.loads((project / ".origin").read_text())["origin"] == "private"

    # The worker consumes the paired markers and lists both files in the project's view.
    view = server.data / "simple" / "demo-upload" / "index.json"
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        if view.exists() and len(json.loads(view.read_text())["files"]) == 2:
            break
        time.sleep(0.05)
    assert sorted(f["filename"] for f in json.loads(view.read_text())["files"]) == sorted(d.name for d in dists)
    markers = sorted(p.name for p in (server.data / "_dirty").iterdir())
    intents = {m[: -len(".intent")] for m in markers if m.endswith(".intent")}
    commits = {m[: -len(".commit")] for m in markers if m.endswith(".commit")}
    assert intents <= commits, markers
    assert list(server.spool.iterdir()) == []

    # The same files again: refused as duplicates, unless told to skip them.
    before = stored_tree(server)
    again = twine(server, dists, UPLOADER)
    assert again.returncode != 0
    assert "409" in again.stdout + again.stderr and "Conflict" in again.stdout + again.stderr
    skipped = twine(server, dists, UPLOADER, "--skip-existing")
    assert skipped.returncode == 0, skipped.stdout + skipped.stderr
    assert "Skipping" in skipped.stdout + skipped.stderr

    # A reader may not upload: a valid credential without the right.
    refused = twine(server, dists, READER)
    assert refused.returncode != 0
    assert "403" in refused.stdout + refused.stderr
    after = stored_tree(server)
    assert [p for p in after if not p.startswith("_dirty/")] == [p for p in before if not p.startswith("_dirty/")]
    assert list(server.spool.iterdir()) == []


def test_the_log_names_what_an_upload_stored(server, dists):
    r = twine(server, dists, UPLOADER)
    assert r.returncode == 0, r.stdout + r.stderr
    log = server.log_text()
    for dist in dists:
        assert (f'upload stored project="demo-upload" version="0.1.0" filename="{dist.name}" origin="private"'
                in log), log
    # Latencies to the nanosecond at most, not to the last bit of a double.
    latencies = re.findall(r'path="/legacy/" status=200 latency_ms=([0-9.]+) ', log)
    assert len(latencies) == len(dists), log
    assert all(len(ms.partition(".")[2]) <= 6 for ms in latencies), latencies


def test_stale_spools_are_swept_at_start_up(marlith_bin, tmp_path):
    # Process id 4194304 is above Linux's largest, so it names no running process.
    stale = "marlith-upload-1700000000000000000-4194304-0.spool"
    s = UploadServer(marlith_bin, tmp_path, stale_spools=[stale, "other-file"])
    try:
        assert sorted(p.name for p in s.spool.iterdir()) == ["other-file"]
    finally:
        s.stop()


def test_upload_checks_answer_through_the_route(server, tmp_path):
    f = tmp_path / "demo-1.0.tar.gz"
    f.write_bytes(b"some bytes")
    cases = [
        (UPLOADER, ["name=demo", "version=2.0"], "400", "version '2.0' does not match filename 'demo-1.0.tar.gz'"),
        (UPLOADER, ["name=demo", "sha256_digest=00"], "400",
         "sha256_digest mismatch: form says 00, file is " + hashlib.sha256(b"some bytes").hexdigest()),
        (("up", "wrong"), ["name=demo"], "401", "Unauthorized"),
        (UPLOADER, ["name=demo", "version=1.0"], "200", "OK"),
        (UPLOADER, ["name=demo", "version=1.0"], "409", "File already exists: demo-1.0.tar.gz"),
    ]
    for credential, fields, status, text in cases:
        r = curl_upload(server, f, f.name, credential, *fields)
        body, code = r.stdout.rsplit("\n", 1)
        assert (code, body) == (status, text), fields
    assert list(server.spool.iterdir()) == []


BIG = 2 * 1024 ** 3


# About a minute on a loaded machine (spool, fsync, store); runs wherever the disk has room.
@pytest.mark.skipif(shutil.disk_usage("/tmp").free < 3 * BIG,
                    reason="skipped: a 2 GiB upload needs about 6 GiB of free disk")
def test_two_gib_upload_streams_with_bounded_memory(server, tmp_path):
    # The file is generated at test time and sparse on disk; the server still reads,
    # hashes, spools and stores every byte of it.
    big = tmp_path / "big-1.0.tar.gz"
    with open(big, "wb") as f:
        f.truncate(BIG)
    baseline = server.peak_rss_kib()
    started = time.monotonic()
    r = curl_upload(server, big, big.name, ADMIN, "name=big", "version=1.0", timeout=600)
    elapsed = time.monotonic() - started
    body, code = r.stdout.rsplit("\n", 1)
    assert (code, body) == ("200", "OK"), r.stderr
    peak = server.peak_rss_kib()
    print(f"\n2 GiB upload: {elapsed:.1f} s; server peak RSS (VmHWM) {baseline} KiB before, {peak} KiB after",
          file=sys.stderr)
    stored = server.data / "packages" / "big" / big.name
    assert stored.stat().st_size == BIG
    sidecar = json.loads((stored.parent / (big.name + ".meta.json")).read_text())
    zeros = hashlib.sha256()
    chunk = bytes(1 << 20)
    for _ in range(BIG >> 20):
        zeros.update(chunk)
    assert sidecar["sha256"] == zeros.hexdigest() and sidecar["size"] == BIG
    assert list(server.spool.iterdir()) == []
    # Memory must not follow the file: far below its size, and no more than a small
    # working set above where the server started.
    assert peak < 256 * 1024, f"peak RSS {peak} KiB"
    assert peak - baseline < 128 * 1024, f"peak RSS grew by {peak - baseline} KiB"
    # A non-admin caller's limit is 1 GiB.
    r = curl_upload(server, big, "big-2.0.tar.gz", UPLOADER, "name=big", timeout=600)
    body, code = r.stdout.rsplit("\n", 1)
    assert (code, body) == ("413", "Upload is larger than this server accepts (1073741824 bytes)")


def build_wheel(directory, filename, *metadata):
    """A wheel whose dist-info holds one METADATA member per text, in this order."""
    name, version = filename.split("-")[:2]
    info = f"{name}-{version}.dist-info"
    path = directory / "wheels" / str(len(list(directory.glob("wheels/*")))) / filename
    path.parent.mkdir(parents=True)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # zipfile warns about a duplicate name, and writes it
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr(f"{name}/__init__.py", "X = 1\n")
            for text in metadata:
                z.writestr(f"{info}/METADATA", text)
            z.writestr(f"{info}/WHEEL", "Wheel-Version: 1.0\nRoot-Is-Purelib: true\nTag: py3-none-any\n")
    return path


def build_sdist(directory, filename):
    stem = filename[: -len(".tar.gz")]
    path = directory / "sdists" / str(len(list(directory.glob("sdists/*")))) / "upload.tar.gz"
    path.parent.mkdir(parents=True)
    info = b"Metadata-Version: 2.1\nName: demo\nVersion: 1.0\n"
    with tarfile.open(path, "w:gz") as t:
        member = tarfile.TarInfo(f"{stem[:100]}/PKG-INFO")
        member.size = len(info)
        t.addfile(member, io.BytesIO(info))
    return path


def meta(name, version, *extra):
    return "\n".join(["Metadata-Version: 2.1", f"Name: {name}", f"Version: {version}", *extra, ""])


def post_form(server, credential, before, path, filename, after):
    """curl's multipart upload with fields before and after the file part, in that order."""
    r = subprocess.run(
        ["curl", "-sS", "-o", "-", "-w", "\n%{http_code}", "-u", f"{credential[0]}:{credential[1]}",
         *[a for f in before for a in ("-F", f)], "-F", f"content=@{path};filename={filename}",
         *[a for f in after for a in ("-F", f)], server.url("/legacy/")],
        capture_output=True, text=True, timeout=60)
    body, code = r.stdout.rsplit("\n", 1)
    return code, body


def test_uploads_that_say_two_things_are_refused_whole(server, tmp_path):
    wheel = "demo_pkg-1.0-py3-none-any.whl"
    good = meta("demo-pkg", "1.0")
    sdist = "demo-1.0.tar.gz"
    sdist_path = build_sdist(tmp_path, sdist)
    sdist_md5 = hashlib.md5(sdist_path.read_bytes()).hexdigest()
    wrong_md5 = "0" * 32
    long_version = "1" + ".0" * 5000
    long_name = f"demo-{long_version}.tar.gz"
    md5_mismatch = f"md5_digest mismatch: form says {wrong_md5}, file is {sdist_md5}"
    # (what, filename, file, fields before the file, fields after it, status, answer)
    cases = [
        ("METADATA of another project", wheel, build_wheel(tmp_path, wheel, meta("other-pkg", "1.0")),
         ["name=demo-pkg", "version=1.0"], [], "400",
         f"'{wheel}' is not a valid wheel: its METADATA names the project 'other-pkg', but the file name says "
         "'demo-pkg'"),
        ("METADATA of another version", wheel, build_wheel(tmp_path, wheel, meta("demo-pkg", "2.0")),
         ["name=demo-pkg", "version=1.0"], [], "400",
         f"'{wheel}' is not a valid wheel: its METADATA names the version '2.0', but the file name says '1.0'"),
        # Installers read the last of two same-named members; this server served the first.
        ("two METADATA members", wheel,
         build_wheel(tmp_path, wheel, good, meta("evil-pkg", "1.0", "Requires-Dist: unseen-dependency")),
         ["name=demo-pkg", "version=1.0"], [], "400",
         f"'{wheel}' is not a valid wheel: it holds two members named 'demo_pkg-1.0.dist-info/METADATA'"),
        # Installers' email parser ends a line at a lone CR, this server's reader only at
        # LF: pip would install this wheel as the project 'other-pkg'.
        ("another Name behind a lone CR", wheel,
         build_wheel(tmp_path, wheel, "Metadata-Version: 2.1\rName: other-pkg\nName: demo-pkg\nVersion: 1.0\n"),
         ["name=demo-pkg", "version=1.0"], [], "400",
         f"'{wheel}' is not a valid wheel: its METADATA headers hold a carriage return that ends no line, which "
         "installers read as a line break and this server does not"),
        ("MD5 alone, sent before the file, wrong", sdist, sdist_path, ["name=demo", f"md5_digest={wrong_md5}"], [],
         "400", md5_mismatch),
        ("MD5 alone, sent after the file, wrong", sdist, sdist_path, ["name=demo"], [f"md5_digest={wrong_md5}"],
         "400", md5_mismatch),
        ("a 10 kB version", long_name, sdist_path, ["name=demo"], [], "400",
         f"Invalid filename: file name too long: {len(long_name)} bytes, at most 256; its version "
         f"alone is {len(long_version)} bytes"),
        # The accepted spellings: normal forms and PEP 440 equality, an MD5 in upper case,
        # and a SHA-256 that passes without the MD5 being looked at.
        ("METADATA in other spellings", "Demo.Pkg-1.0.0-py3-none-any.whl",
         build_wheel(tmp_path, "Demo.Pkg-1.0.0-py3-none-any.whl", meta("demo_pkg", "1.0")), ["name=demo-pkg"], [],
         "200", "OK"),
        ("MD5 alone, right", "demo-2.0.tar.gz", sdist_path, ["name=demo", f"md5_digest={sdist_md5.upper()}"], [],
         "200", "OK"),
        ("SHA-256 right, MD5 wrong", "demo-3.0.tar.gz", sdist_path,
         ["name=demo", f"sha256_digest={hashlib.sha256(sdist_path.read_bytes()).hexdigest()}",
          f"md5_digest={wrong_md5}"], [], "200", "OK"),
    ]
    for what, filename, path, before, after, status, text in cases:
        assert post_form(server, UPLOADER, before, path, filename, after) == (status, text), what
        project = server.data / "packages" / ("demo" if filename.endswith(".tar.gz") else "demo-pkg")
        stored = project.exists() and filename in os.listdir(project)
        assert stored == (status == "200"), what
        assert list(server.spool.iterdir()) == [], what
    # A refusal leaves the name free: the sound files take it.
    assert post_form(server, UPLOADER, [], build_wheel(tmp_path, wheel, good), wheel, []) == ("200", "OK")
    assert post_form(server, UPLOADER, [f"md5_digest={sdist_md5}"], sdist_path, sdist, []) == ("200", "OK")
    assert (server.data / "packages" / "demo-pkg" / (wheel + ".metadata")).read_text() == good


def padded_wheel(path, metadata, pad_entries):
    """A stored zip of a METADATA that lies, a top-level decoy METADATA for the client and
    `pad_entries` empty members, written by hand: zipfile takes long over a quarter million."""
    import struct
    import zlib
    members = [("METADATA", meta("demo-pkg", "1.0").encode()),
               ("demo_pkg-1.0.dist-info/METADATA", metadata.encode())]
    members += [(f"pad/{i:x}", b"") for i in range(pad_entries)]
    local, central = bytearray(), bytearray()
    for name, data in members:
        n = name.encode()
        crc = zlib.crc32(data)
        offset = len(local)
        local += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0, crc, len(data), len(data), len(n), 0)
        local += n + data
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 0, 0, 0, crc, len(data), len(data),
                               len(n), 0, 0, 0, 0, 0, offset) + n
    count = len(members)
    # ZIP64 end records: the count does not fit the classic end record's 16 bits.
    zip64_at = len(local) + len(central)
    tail = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, len(central), len(local))
    tail += struct.pack("<IIQI", 0x07064B50, 0, zip64_at, 1)
    tail += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(bytes(local + central + tail))
    return path


def test_a_wheel_is_checked_whatever_its_directory_holds(server, tmp_path):
    # twine sends the name and version of the shallowest METADATA it finds (the decoy);
    # the server must judge the wheel by its dist-info METADATA, which says another project.
    filename = "demo_pkg-1.0-py3-none-any.whl"
    lie = meta("evil-other", "1.0")
    says = f"'{filename}' is not a valid wheel: "
    cases = [
        ("a plain directory", 0, says + "its METADATA names the project 'evil-other', but the file name says "
                                        "'demo-pkg'"),
        ("padded just past the entry limit", 262_144 - 1,
         says + "its zip holds more than 262144 entries, the most this server reads to find its METADATA"),
    ]
    for what, pad, text in cases:
        wheel = padded_wheel(tmp_path / what / filename, lie, pad)
        r = twine(server, [wheel], UPLOADER, "--verbose")
        out = " ".join((r.stdout + r.stderr).split())  # twine wraps its lines
        assert r.returncode != 0, (what, out)
        assert "400" in out and text in out, (what, out)
        assert not (server.data / "packages" / "demo-pkg").exists(), what
        assert list(server.spool.iterdir()) == [], what
