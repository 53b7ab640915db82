"""The whole index in a Google Cloud Storage bucket, on the loopback GCS stand-in:
twine uploads and pip installs through marlith, a restart over the same bucket."""
import os
import re
import subprocess
import urllib.request

import pytest

from marlith_server import Server
from test_flow import CREDS, build_project, project_files, twine, wait_for
from test_object_store import pip_install


@pytest.fixture
def fake_gcs(marlith_bin):
    path = os.path.join(os.path.dirname(marlith_bin), "e2e_fake_gcs")
    proc = subprocess.Popen([path, "b"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    url = proc.stdout.readline().strip()
    assert url.startswith("http://127.0.0.1:"), url
    yield url
    proc.stdin.close()
    proc.wait(timeout=10)


def stored_keys(url, prefix):
    with urllib.request.urlopen(f"{url}/b?list-type=2&prefix={prefix}", timeout=10) as r:
        return re.findall(r"<Key>([^<]*)</Key>", r.read().decode())


def test_upload_install_restart_on_gcs(marlith_bin, tmp_path, fake_gcs):
    args = ["--buckets", "gs://b", "--gcs-endpoint-url", fake_gcs, "--storage-prefix", "idx", *CREDS]
    node = Server(marlith_bin, tmp_path, *args)
    try:
        files = build_project(tmp_path, "gcspkg", "1.0.0")
        r = twine(node, files)
        assert r.returncode == 0, r.stdout + r.stderr
        assert wait_for(lambda: (project_files(node, "gcspkg") or {}).get("files"), 10), "not in the index"
        r = pip_install(node, tmp_path / "t1", "gcspkg==1.0.0")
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
        r = pip_install(node, tmp_path / "t2", "gcspkg==1.0.0")
        assert r.returncode == 0, r.stdout + r.stderr
    finally:
        node.kill()
