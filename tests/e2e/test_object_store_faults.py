"""Object-store faults with the real binary: a store that drops its connections in the
middle of a large upload, a store that ignores conditional requests, and one that answers
reads of an object it is still settling with part of it."""
import base64
import hashlib
import json
import os
import subprocess
import time
import urllib.error
import urllib.request
import zipfile

import s3_peer
from marlith_server import Server
from store_proxy import HeaderDropRelay, TcpRelay, TornReadRelay
from test_flow import CREDS, UP, project_files, wait_for
from test_object_store import s3_env


def big_wheel(tmp_path, size):
    """A valid wheel of about `size` bytes, stored uncompressed (quick to make)."""
    path = tmp_path / "cutpkg-1.0.0-py3-none-any.whl"
    dist = "cutpkg-1.0.0.dist-info"
    small = {"cutpkg/__init__.py": "",
             f"{dist}/METADATA": "Metadata-Version: 2.1\nName: cutpkg\nVersion: 1.0.0\n",
             f"{dist}/WHEEL": "Wheel-Version: 1.0\nGenerator: e2e\nRoot-Is-Purelib: true\nTag: py3-none-any\n"}
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        z.writestr("cutpkg/blob.bin", os.urandom(size))
        for name, data in small.items():
            z.writestr(name, data)
        z.writestr(f"{dist}/RECORD", "".join(f"{n},,\n" for n in [*small, "cutpkg/blob.bin"]) + f"{dist}/RECORD,,\n")
    return path


def upload_once(node, wheel):
    """One legacy upload, no retries (twine retries a 503 by itself): the status code."""
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-u", f"{UP[0]}:{UP[1]}",
                        "-F", ":action=file_upload", "-F", "name=cutpkg", "-F", "version=1.0.0",
                        "-F", f"content=@{wheel}", node.url("/legacy/")], capture_output=True, text=True, timeout=120)
    return r.stdout


def test_store_cut_mid_large_upload_leaves_nothing_and_a_retry_lands(marlith_bin, tmp_path):
    moto = s3_peer.peer("moto")
    first, second = s3_peer.new_bucket(moto), s3_peer.new_bucket(moto)
    wheel = big_wheel(tmp_path, 65 * 1024 * 1024 + 1)
    # The first bucket is reached through a relay that dies once 20 MiB went up, for 2 s.
    relay = TcpRelay(moto[0], kill_after=20 * 1024 * 1024, dead_for=2.0)
    config = tmp_path / "marlith.toml"
    config.write_text(f'[serve.bucket."s3://{first}"]\nendpoint-url = "{relay.url}"\n')
    node = Server(marlith_bin, tmp_path, "--buckets", f"s3://{first},s3://{second}", "--s3-endpoint-url", moto[0],
                  "--s3-force-path-style", "--storage-prefix", "idx", *CREDS, env_extra=s3_env(moto),
                  log_path=tmp_path / "serve.log")
    try:
        key = f"idx/packages/cutpkg/{wheel.name}"
        code = upload_once(node, wheel)
        assert relay.killed.is_set(), "the relay never cut the upload"
        assert code == "503", code
        assert relay.revived.wait(10)
        # Nothing half-written is visible, and the staged upload was aborted.
        assert s3_peer.head(moto, first, key)[0] == 404
        assert s3_peer.head(moto, second, key)[0] == 404
        assert wait_for(lambda: not s3_peer.open_uploads(moto, first), 20), s3_peer.open_uploads(moto, first)
        assert not s3_peer.keys(moto, first, "idx/_staging/")
        assert not (project_files(node, "cutpkg") or {}).get("files")

        assert upload_once(node, wheel) == "200"
        # It lands whole on the bucket that takes writes now (the cut may have moved them).
        heads = [s3_peer.head(moto, b, key) for b in (first, second)]
        landed = [h for h in heads if h[0] == 200]
        assert len(landed) >= 1 and int(landed[0][1]["Content-Length"]) == wheel.stat().st_size, heads
    finally:
        node.kill()
        relay.close()


def test_a_store_ignoring_conditions_is_refused_at_start(marlith_bin, tmp_path):
    moto = s3_peer.peer("moto")
    bucket = s3_peer.new_bucket(moto)
    relay = HeaderDropRelay(moto[0])
    try:
        env = {k: v for k, v in os.environ.items() if not k.startswith("MARLITH_")}
        env.update(s3_env(moto), HOME=str(tmp_path))
        r = subprocess.run([marlith_bin, "serve", "--bind-addr", "127.0.0.1:0", "--buckets", f"s3://{bucket}",
                            "--s3-endpoint-url", relay.url, "--s3-force-path-style", "--storage-prefix", "idx",
                            *CREDS], env=env, cwd=tmp_path, capture_output=True, text=True, timeout=60)
        assert r.returncode == 1, r.stderr
        assert f"bucket 's3://{bucket}' does not honour conditional writes" in r.stderr, r.stderr
        # The probe leaves nothing behind.
        assert not s3_peer.keys(moto, bucket, "idx/_staging/")
    finally:
        relay.close()


def test_short_reads_of_an_artifact_never_reach_its_backfilled_sidecar(marlith_bin, tmp_path):
    moto = s3_peer.peer("moto")
    bucket = s3_peer.new_bucket(moto)
    name = "tornpkg-1.0.tar.gz"
    key = f"idx/packages/tornpkg/{name}"
    content = os.urandom(64 * 1024)
    # Stored out of band, without a sidecar: the audit backfills one from the stored bytes,
    # reading them twice (once to hash, once to confirm). Both of the first two reads are short.
    url = f"{moto[0]}/{bucket}/{key}"
    # With urllib's default (form) content type moto keeps an empty body.
    headers = {**s3_peer._sign("PUT", url, moto[1], moto[2], content), "Content-Type": "application/octet-stream"}
    with urllib.request.urlopen(urllib.request.Request(url, data=content, method="PUT", headers=headers)) as r:
        assert r.status == 200
    assert s3_peer.head(moto, bucket, key)[1]["Content-Length"] == str(len(content))
    relay = TornReadRelay(moto[0], f"/{key}", torn=2)
    # A file is backfilled once older than the intent grace; audits every second.
    node = Server(marlith_bin, tmp_path, "--buckets", f"s3://{bucket}", "--s3-endpoint-url", relay.url,
                  "--s3-force-path-style", "--storage-prefix", "idx", "--intent-grace-secs", "3",
                  "--reconcile-interval-secs", "1", *CREDS, env_extra=s3_env(moto), log_path=tmp_path / "serve.log")
    try:
        def sidecar():
            status, _, body = s3_peer.call(moto, "GET", f"/{bucket}/{key}.meta.json")
            return json.loads(body) if status == 200 else None

        assert wait_for(lambda: sidecar() is not None, 60), node.log()
        assert relay.torn == 2
        assert (sidecar()["sha256"], sidecar()["size"]) == (hashlib.sha256(content).hexdigest(), len(content))
        assert wait_for(lambda: project_files(node, "tornpkg"), 30), node.log()
        assert [(f["filename"], f["hashes"]["sha256"]) for f in project_files(node, "tornpkg")["files"]] == [
            (name, hashlib.sha256(content).hexdigest())]
    finally:
        node.kill()
        relay.close()


def timed_get(node, path, auth=None):
    """(status, headers, seconds) of one GET, given up after 15 s."""
    headers = {"Authorization": "Basic " + base64.b64encode(f"{auth[0]}:{auth[1]}".encode()).decode()} if auth else {}
    started = time.monotonic()
    try:
        with urllib.request.urlopen(urllib.request.Request(node.url(path), headers=headers), timeout=15) as r:
            return r.status, r.headers, time.monotonic() - started
    except urllib.error.HTTPError as e:
        return e.code, e.headers, time.monotonic() - started


def test_an_unreachable_store_answers_503_with_retry_after_at_once_and_service_comes_back(marlith_bin, tmp_path):
    moto = s3_peer.peer("moto")
    bucket = s3_peer.new_bucket(moto)
    relay = TcpRelay(moto[0])
    # One bucket: the client keeps its own retries, the case that made every request wait.
    node = Server(marlith_bin, tmp_path, "--buckets", f"s3://{bucket}", "--s3-endpoint-url", relay.url,
                  "--s3-force-path-style", "--storage-prefix", "idx", *CREDS, env_extra=s3_env(moto),
                  log_path=tmp_path / "serve.log")
    try:
        assert timed_get(node, "/ready")[0] == 200
        assert timed_get(node, "/simple/nosuch/")[0] == 404

        relay.down()
        # The first calls find the store gone; from then on every answer is quick.
        for _ in range(3):
            timed_get(node, "/simple/warmup/")
        # (Names not asked before: a miss remembered a moment ago may still answer 404.)
        for path in ["/ready", "/simple/other/", "/simple/third/index.json", "/files/nosuch/nosuch-1.0.tar.gz"]:
            status, headers, took = timed_get(node, path)
            assert status == 503, (path, status)
            assert headers.get("Retry-After") == "5", (path, dict(headers))
            assert took < 2.0, (path, took)
        wheel = big_wheel(tmp_path, 1024)
        started = time.monotonic()
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-D", "-", "-u", f"{UP[0]}:{UP[1]}",
                            "-F", ":action=file_upload", "-F", "name=cutpkg", "-F", "version=1.0.0",
                            "-F", f"content=@{wheel}", node.url("/legacy/")], capture_output=True, text=True,
                           timeout=30)
        took = time.monotonic() - started
        assert r.stdout.startswith("HTTP/1.1 503"), r.stdout
        assert "retry-after: 5" in r.stdout.lower(), r.stdout
        assert took < 2.0, took

        relay.up()
        assert wait_for(lambda: timed_get(node, "/ready")[0] == 200, 10), node.log()[-2000:]
        assert timed_get(node, "/simple/nosuch/")[0] == 404
    finally:
        node.kill()
        relay.close()
