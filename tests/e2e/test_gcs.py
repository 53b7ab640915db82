"""The whole index in Google Cloud Storage buckets, on the loopback GCS stand-in:
twine uploads and pip installs through marlith, a restart over the same bucket, and
two buckets kept in step by the store's own rewrite."""
import hashlib
import json
import os
import re
import subprocess
import urllib.error
import urllib.request

import pytest

from support.clients import pip_install, project_files, twine
from support.dists import build_project, small_wheel
from support.nodes import CREDS, Server
from support.waits import wait_for
from test_object_store_buckets import events, matrix, server_side_copies


def start_fake_gcs(marlith_bin, *buckets):
    path = os.path.join(os.path.dirname(marlith_bin), "e2e_fake_gcs")
    proc = subprocess.Popen([path, *buckets], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    url = proc.stdout.readline().strip()
    assert url.startswith("http://127.0.0.1:"), url
    return proc, url


@pytest.fixture
def fake_gcs(marlith_bin):
    proc, url = start_fake_gcs(marlith_bin, "b")
    yield url
    proc.stdin.close()
    proc.wait(timeout=10)


def stored_keys(url, prefix, bucket="b"):
    with urllib.request.urlopen(f"{url}/{bucket}?list-type=2&prefix={prefix}", timeout=10) as r:
        return re.findall(r"<Key>([^<]*)</Key>", r.read().decode())


def stored(url, bucket, key):
    try:
        with urllib.request.urlopen(f"{url}/{bucket}/{key}", timeout=10) as r:
            return r.read()
    except urllib.error.HTTPError:
        return None


def test_upload_install_restart_on_gcs(marlith_bin, tmp_path, fake_gcs):
    args = ["--buckets", "gs://b", "--gcs-endpoint-url", fake_gcs, "--storage-prefix", "idx", *CREDS]
    node = Server(marlith_bin, tmp_path, *args)
    try:
        files = build_project(tmp_path, "gcspkg", "1.0.0")
        r = twine(node, files)
        assert r.returncode == 0, r.stdout + r.stderr
        assert wait_for(lambda: (project_files(node, "gcspkg") or {}).get("files"), 10), "not in the index"
        r = pip_install(node, "gcspkg==1.0.0", target=tmp_path / "t1")
        assert r.returncode == 0, r.stdout + r.stderr
        stored = stored_keys(fake_gcs, "idx/packages/gcspkg/")
        for f in files:
            assert f"idx/packages/gcspkg/{f.name}" in stored, stored
        assert not stored_keys(fake_gcs, "idx/_staging/")
        again = twine(node, [files[0]])
        assert again.returncode != 0 and "409" in again.stdout + again.stderr
    finally:
        node.kill()
    assert not (tmp_path / "data").exists(), "object storage wrote into --data-dir"
    node = Server(marlith_bin, tmp_path, *args)
    try:
        r = pip_install(node, "gcspkg==1.0.0", target=tmp_path / "t2")
        assert r.returncode == 0, r.stdout + r.stderr
    finally:
        node.kill()


def test_two_gcs_buckets_copy_by_rewrite(marlith_bin, tmp_path):
    proc, url = start_fake_gcs(marlith_bin, "a", "b")
    ids = ["gs://a", "gs://b"]
    node = Server(marlith_bin, tmp_path, "--buckets", ",".join(ids), "--gcs-endpoint-url", url,
                  "--storage-prefix", "idx", "--repl-sweep-interval-secs", "1", "--log-format", "json", *CREDS,
                  log_path=tmp_path / "serve.log")
    try:
        assert wait_for(lambda: events(node, "replication transport matrix computed"), 20), node.log()
        assert matrix(node) == {(ids[1], ids[0]): ("copy", None), (ids[0], ids[1]): ("copy", None)}, node.log()
        assert not stored_keys(url, "idx/_staging/", "a") and not stored_keys(url, "idx/_staging/", "b")

        wheel = small_wheel(tmp_path, "rewritepkg", "1.0")
        r = twine(node, [wheel])
        assert r.returncode == 0, r.stdout + r.stderr
        key = f"idx/packages/rewritepkg/{wheel.name}"
        assert wait_for(lambda: stored(url, "b", key + ".meta.json"), 30), node.log()[-4000:]
        body = wheel.read_bytes()
        assert stored(url, "b", key) == body
        # The rewrite's answer carries the new object's MD5 into the sidecar.
        sidecar = json.loads(stored(url, "b", key + ".meta.json"))
        assert sidecar["store-checksum"] == {"algo": "md5", "value": hashlib.md5(body).hexdigest()}, sidecar
        assert server_side_copies(node) >= 1
    finally:
        node.kill()
        proc.stdin.close()
        proc.wait(timeout=10)
