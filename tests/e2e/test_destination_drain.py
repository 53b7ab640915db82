"""Two S3 buckets on moto: an upload lands on the first, replication copies it to the
second and leaves the second its own change markers, and the destination drain turns
them into the second bucket's own views and global index."""
import json

import pytest

import s3_peer
from support.clients import twine
from support.dists import build_project
from support.nodes import CREDS, Server
from support.waits import wait_for
from test_object_store import s3_env


def test_markers_on_the_second_bucket_become_its_views(marlith_bin, tmp_path):
    info = s3_peer.peer("moto")
    a, b = s3_peer.new_bucket(info, "drain-a"), s3_peer.new_bucket(info, "drain-b")
    node = Server(marlith_bin, tmp_path, "--buckets", f"s3://{a},s3://{b}", "--s3-endpoint-url", info[0],
                  "--s3-force-path-style", "--storage-prefix", "idx", *CREDS, env_extra=s3_env(info),
                  log_path=tmp_path / "serve.log")
    try:
        files = build_project(tmp_path, "drainpkg", "1.0.0")
        r = twine(node, files)
        assert r.returncode == 0, r.stdout + r.stderr

        def drained():
            keys = s3_peer.keys(info, b, "idx/")
            return ("idx/simple/drainpkg/index.json" in keys
                    and all(f"idx/packages/drainpkg/{f.name}" in keys for f in files)
                    and not [k for k in keys if k.startswith("idx/_dirty/") and not k.endswith(".intent")])

        assert wait_for(drained, 30), (s3_peer.keys(info, b, "idx/"), node.log()[-4000:])
        status, _, body = s3_peer.call(info, "GET", f"/{b}/idx/simple/drainpkg/index.json")
        assert status == 200
        assert sorted(f["filename"] for f in json.loads(body)["files"]) == sorted(f.name for f in files)
        status, _, root = s3_peer.call(info, "GET", f"/{b}/idx/simple/index.json")
        assert status == 200 and "drainpkg" in [p["name"] for p in json.loads(root)["projects"]], root
    finally:
        node.kill()
