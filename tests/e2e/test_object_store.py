"""The whole index in S3 buckets: twine uploads and pip installs through marlith on moto and
radosgw, large files through _staging/, presigned redirects, refusal of unusable buckets."""
import os
import socket
import subprocess
import time
import urllib.request

import pytest

import s3_peer
from support.clients import get, pip_install, project_files, twine
from support.dists import PY, build_project
from support.nodes import CREDS, Server, marlith_env, node_env
from support.waits import wait_for

PEERS = ["moto", "rgw"]


def s3_args(info, bucket, *extra):
    return ["--buckets", f"s3://{bucket}", "--s3-endpoint-url", info[0], "--s3-force-path-style",
            "--storage-prefix", "idx", *CREDS, *extra]


def s3_env(info):
    return {"AWS_ACCESS_KEY_ID": info[1], "AWS_SECRET_ACCESS_KEY": info[2], "AWS_EC2_METADATA_DISABLED": "true"}


@pytest.mark.parametrize("peer_name", PEERS)
def test_upload_install_restart_on_s3(marlith_bin, tmp_path, peer_name):
    info = s3_peer.peer(peer_name)
    bucket = s3_peer.new_bucket(info)
    node = Server(marlith_bin, tmp_path, *s3_args(info, bucket), env_extra=s3_env(info))
    try:
        files = build_project(tmp_path, "bucketpkg", "1.0.0")
        r = twine(node, files)
        assert r.returncode == 0, r.stdout + r.stderr
        assert wait_for(lambda: (project_files(node, "bucketpkg") or {}).get("files"), 10), "not in the index"
        r = pip_install(node, "bucketpkg==1.0.0", target=tmp_path / "t1")
        assert r.returncode == 0, r.stdout + r.stderr
        stored = s3_peer.keys(info, bucket, "idx/packages/bucketpkg/")
        for f in files:
            assert f"idx/packages/bucketpkg/{f.name}" in stored, stored
        wheel = next(f for f in files if f.name.endswith(".whl"))
        status, headers, _ = s3_peer.head(info, bucket, f"idx/packages/bucketpkg/{wheel.name}")
        assert status == 200 and headers.get("Content-Type") not in (None, "binary/octet-stream"), headers
        assert not s3_peer.keys(info, bucket, "idx/_staging/")
        again = twine(node, [wheel])
        assert again.returncode != 0 and "409" in again.stdout + again.stderr
    finally:
        node.kill()
    assert not (tmp_path / "data").exists(), "object storage wrote into --data-dir"
    # A fresh process over the same bucket serves the same files.
    node = Server(marlith_bin, tmp_path, *s3_args(info, bucket), env_extra=s3_env(info))
    try:
        r = pip_install(node, "bucketpkg==1.0.0", target=tmp_path / "t2")
        assert r.returncode == 0, r.stdout + r.stderr
    finally:
        node.kill()


@pytest.mark.parametrize("peer_name", PEERS)
def test_large_file_passes_staging_and_redirects(marlith_bin, tmp_path, peer_name):
    info = s3_peer.peer(peer_name)
    bucket = s3_peer.new_bucket(info)
    node = Server(marlith_bin, tmp_path, *s3_args(info, bucket, "--artifact-delivery", "redirect"),
                  env_extra=s3_env(info), log_path=tmp_path / "serve.log")
    try:
        src = tmp_path / "bigpkg-1.0.0"
        (src / "bigpkg").mkdir(parents=True)
        (src / "bigpkg" / "__init__.py").write_text("")
        (src / "bigpkg" / "blob.bin").write_bytes(os.urandom(65 * 1024 * 1024 + 1))
        (src / "pyproject.toml").write_text(
            '[build-system]\nrequires = ["setuptools"]\nbuild-backend = "setuptools.build_meta"\n'
            '[project]\nname = "bigpkg"\nversion = "1.0.0"\n'
            '[tool.setuptools.package-data]\nbigpkg = ["blob.bin"]\n')
        out = tmp_path / "dist"
        subprocess.run([PY, "-m", "build", "--no-isolation", "--wheel", "--outdir", str(out), str(src)],
                       check=True, capture_output=True)
        wheel = next(out.iterdir())
        assert wheel.stat().st_size > 64 * 1024 * 1024
        r = twine(node, [wheel])
        assert r.returncode == 0, r.stdout + r.stderr
        status, headers, _ = s3_peer.head(info, bucket, f"idx/packages/bigpkg/{wheel.name}")
        assert status == 200 and int(headers["Content-Length"]) == wheel.stat().st_size
        assert not s3_peer.keys(info, bucket, "idx/_staging/"), "staging object left behind"
        assert not s3_peer.open_uploads(info, bucket), "multipart upload left open"

        # Downloads answer with a presigned redirect that curl follows.
        assert wait_for(lambda: (project_files(node, "bigpkg") or {}).get("files"), 10)
        url = node.url(f"/files/bigpkg/{wheel.name}")
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", url],
                           capture_output=True, text=True, timeout=30)
        code, location = r.stdout.split(" ", 1)
        assert code == "302" and location.startswith(info[0]), r.stdout
        r = subprocess.run(["curl", "-sL", "-o", str(tmp_path / "got.whl"), "-w", "%{http_code}", url],
                           capture_output=True, text=True, timeout=60)
        assert r.stdout == "200" and (tmp_path / "got.whl").read_bytes() == wheel.read_bytes()
        if peer_name == "rgw":
            tampered = location[:-1] + ("0" if location[-1] != "0" else "1")
            r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", tampered],
                               capture_output=True, text=True, timeout=30)
            assert r.stdout == "403"
    finally:
        node.kill()


def test_absent_bucket_refuses_to_start(marlith_bin, tmp_path):
    info = s3_peer.peer("moto")
    env = marlith_env(tmp_path, **s3_env(info))
    r = subprocess.run([marlith_bin, "serve", "--bind-addr", "127.0.0.1:0",
                        *s3_args(info, f"absent-{os.getpid()}")], env=env, cwd=tmp_path,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 1
    assert "cannot verify storage format: no configured bucket is reachable at startup" in r.stderr, r.stderr


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# Each bucket that failed gets its own line with what the client met, beside the summary.
@pytest.mark.parametrize("case", ["closed port", "virtual-hosted name", "absent bucket"])
def test_unreachable_bucket_names_its_cause(marlith_bin, tmp_path, case):
    info = s3_peer.peer("moto")
    bucket = f"absent-{os.getpid()}"
    args = s3_args(info, bucket)
    if case == "closed port":
        port = closed_port()
        args = s3_args((f"http://127.0.0.1:{port}",) + info[1:], bucket)
        cause = f"Failed to connect to 127.0.0.1 port {port}"
    elif case == "virtual-hosted name":
        args.remove("--s3-force-path-style")
        cause = f"Could not resolve host: {bucket}.127.0.0.1"
    else:
        cause = "NoSuchBucket: The specified bucket does not exist"
    env = node_env(tmp_path, **s3_env(info))
    r = subprocess.run([marlith_bin, "serve", "--bind-addr", "127.0.0.1:0", *args], env=env, cwd=tmp_path,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 1
    lines = r.stderr.splitlines()
    warned = [l for l in lines if "bucket unavailable during storage-format check; skipping" in l]
    assert len(warned) == 1 and f's3://{bucket}' in warned[0] and cause in warned[0], r.stderr
    assert "<?xml" not in r.stderr
    assert lines[-1] == "Error: cannot verify storage format: no configured bucket is reachable at startup"


def test_rebuild_index_fails_on_an_unreachable_bucket(marlith_bin, tmp_path):
    info = s3_peer.peer("moto")
    port = closed_port()
    env = marlith_env(tmp_path, **s3_env(info))
    r = subprocess.run([marlith_bin, "rebuild-index", "--buckets", "s3://gone", "--s3-endpoint-url",
                        f"http://127.0.0.1:{port}", "--s3-force-path-style"], env=env, cwd=tmp_path,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 1
    assert "Error: read storage format stamp from bucket 's3://gone'" in r.stderr, r.stderr
    assert f"Failed to connect to 127.0.0.1 port {port}" in r.stderr


def test_upload_install_on_azure(marlith_bin, tmp_path):
    info = s3_peer.azurite()
    container = s3_peer.new_container(info)
    args = ["--buckets", f"az://{container}", "--azure-use-emulator", "--azure-endpoint-url", info[0],
            "--storage-prefix", "idx", *CREDS]
    node = Server(marlith_bin, tmp_path, *args, env_extra={"AWS_EC2_METADATA_DISABLED": "true"})
    try:
        files = build_project(tmp_path, "azpkg", "1.0.0")
        r = twine(node, files)
        assert r.returncode == 0, r.stdout + r.stderr
        assert wait_for(lambda: (project_files(node, "azpkg") or {}).get("files"), 10), "not in the index"
        r = pip_install(node, "azpkg==1.0.0", target=tmp_path / "t")
        assert r.returncode == 0, r.stdout + r.stderr
        stored = s3_peer.az_keys(info, container, "idx/packages/azpkg/")
        for f in files:
            assert f"idx/packages/azpkg/{f.name}" in stored, stored
        assert not s3_peer.az_keys(info, container, "idx/_staging/")
        again = twine(node, [files[0]])
        assert again.returncode != 0 and "409" in again.stdout + again.stderr
    finally:
        node.kill()
    assert not (tmp_path / "data").exists()
