"""What an upload was refused, and what a sidecar does not say, stays so for every reader:
a refused upload whose file could not be taken back is never served or listed, on its node,
after a restart or on another node; a file is served only when a sidecar that reads names it;
rebuild-index rebuilds what the stored bytes tell and fails on what they cannot."""
import hashlib
import json
import shutil
import signal
import time
import urllib.request
import zipfile

import pytest

import s3_peer
from store_proxy import FailingCallsRelay
from support.clients import UP, curl_upload, get, project_files, status_and_body
from support.dists import padded_wheel, small_wheel
from support.nodes import CREDS, Server, run_marlith
from support.waits import wait_for
from test_object_store import s3_env


def upload(node, path, project, version):
    """One legacy upload, no retries: (status code, body)."""
    fields = (":action=file_upload", f"name={project}", f"version={version}")
    return status_and_body(curl_upload(node, path, path.name, UP, before=fields, timeout=120))


def status_of(node, path):
    return get(node, path)[0]


def listed(node, project):
    """{filename: sha256} of the project's JSON page."""
    return {f["filename"]: f["hashes"]["sha256"] for f in (project_files(node, project) or {}).get("files", [])}


def sha(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


# What the relay fails from the upload on. The refused upload's own sidecar PUT always fails:
# "sidecar" keeps failing sidecar PUTs (deletes pass, so the file is taken back at once);
# "delete" lets sidecar PUTs through again but keeps failing deletes (the file stays behind, and a
# backfill could write its sidecar); "both" keeps failing both.
FAULTS = {"sidecar": {"sidecar"}, "delete": {"delete"}, "both": {"sidecar", "delete"}}


# Known and open: where the refused bytes stay behind, a take-back decided before the retry can
# land after it and remove the retry's file, since the delete has no condition on what it removes.
RACY = pytest.mark.xfail(strict=False, reason="a take-back decided before a retry can remove the retry's file")
ROWS = [pytest.param(fault, after, id=f"{fault}-{after}",
                     marks=[RACY] if fault != "sidecar" and after != "same-node" else [])
        for fault in FAULTS for after in ("same-node", "sigterm", "sigkill", "other-node")]


@pytest.mark.parametrize("fault,after", ROWS)
def test_a_refused_upload_is_never_served_or_listed_and_a_retry_is_stored(marlith_bin, tmp_path, fault, after):
    moto = s3_peer.peer("moto")
    bucket = s3_peer.new_bucket(moto)
    relay = FailingCallsRelay(moto[0])
    args = ["--buckets", f"s3://{bucket}", "--s3-endpoint-url", relay.url, "--s3-force-path-style",
            "--storage-prefix", "idx", "--intent-grace-secs", "3", *CREDS]
    nodes = []

    def start(name):
        node = Server(marlith_bin, tmp_path, *args, data=tmp_path / f"data-{name}", env_extra=s3_env(moto),
                      log_path=tmp_path / f"{name}.log")
        nodes.append(node)
        return node

    try:
        first = start("first")
        (tmp_path / "refused").mkdir()
        refused = padded_wheel(tmp_path / "refused", "sgood", "1.1", 4096)
        name = refused.name
        key = f"idx/packages/sgood/{name}"
        relay.failing = {"sidecar", "delete"} if fault != "sidecar" else {"sidecar"}
        code, body = upload(first, refused, "sgood", "1.1")
        assert code == "503" and "Failed to store sidecar" in body, (code, body)
        relay.failing = set(FAULTS[fault])
        left_behind = s3_peer.head(moto, bucket, key)[0] == 200
        assert left_behind == (fault != "sidecar"), first.log()

        # Past the grace a backfill waits, so the reader's boot audit meets the file at once.
        time.sleep(3.5)
        if after == "same-node":
            reader = first
        elif after == "other-node":
            reader = start("other")
        else:
            if after == "sigterm":
                first.stop(signal.SIGTERM)
            first.kill()
            reader = start("restarted")
        if left_behind and reader is not first:
            # The boot audit, then the worker, meet the file past the grace: without a sidecar,
            # or with the one a backfill wrote while the upload's store calls still went on.
            met = ("could not take back a refused upload's file",
                   "a refused upload's file has only a backfilled sidecar")
            # Another node beside the first leaves the worker's passes to the first, which leads
            # and holds the file back itself, from the refusal it answered.
            leader = first if after == "other-node" else reader
            if leader is first:
                met += ("it is held back from the index",)
            assert wait_for(lambda: any(m in leader.log() for m in met), 30), leader.log()[-4000:]
        else:
            # Nothing to wait on: a few worker passes go by.
            time.sleep(3)
        assert wait_for(lambda: status_of(reader, f"/files/sgood/{name}") != 503, 15)
        for node in ([reader, first] if after == "other-node" else [reader]):
            assert status_of(node, f"/files/sgood/{name}") == 404, node.log()
            assert status_of(node, f"/files/sgood/{name}.metadata") == 404
            assert name not in listed(node, "sgood")
            assert name.encode() not in get(node, "/simple/sgood/")[1]
        # A sidecar left beside the bytes is only a backfill, made while the upload was still
        # under way (its store calls outlast the grace here): it carries no upload's mark.
        if s3_peer.head(moto, bucket, f"{key}.meta.json")[0] == 200:
            side = json.loads(s3_peer.call(moto, "GET", f"/{bucket}/{key}.meta.json")[2])
            assert "upload-epoch-ms" not in side, side

        # A retry, once the store takes every call again, stores its own bytes.
        relay.failing = set()
        (tmp_path / "retry").mkdir()
        again = padded_wheel(tmp_path / "retry", "sgood", "1.1", 4096)
        code, body = upload(reader, again, "sgood", "1.1")
        assert code == "200", (code, body, reader.log())
        assert wait_for(lambda: listed(reader, "sgood").get(name) == sha(again), 30), reader.log()
        status, got = get(reader, f"/files/sgood/{name}")
        assert status == 200 and hashlib.sha256(got).hexdigest() == sha(again)
        assert not s3_peer.keys(moto, bucket, "idx/_refused/")
    finally:
        for node in nodes:
            node.kill()
        relay.close()


def sidecar_path(data, project, name):
    return data / "packages" / project / f"{name}.meta.json"


def test_a_directory_at_the_sidecar_key_costs_only_its_file(marlith_bin, tmp_path):
    node = Server(marlith_bin, tmp_path, *CREDS, log_path=tmp_path / "serve.log")
    try:
        (tmp_path / "d").mkdir()
        ok = small_wheel(tmp_path / "d", "vtest", "2.0")
        assert upload(node, ok, "vtest", "2.0")[0] == "200"
        bad = small_wheel(tmp_path / "d", "vtest", "3.0")
        (sidecar_path(node.data, "vtest", bad.name) / "x").mkdir(parents=True)
        code, body = upload(node, bad, "vtest", "3.0")
        assert code == "500", (code, body)
        assert status_of(node, f"/files/vtest/{bad.name}") == 404
        assert status_of(node, f"/files/vtest/{bad.name}.metadata") == 404
        # The project's other changes still reach its page.
        later = small_wheel(tmp_path / "d", "vtest", "3.1")
        assert upload(node, later, "vtest", "3.1")[0] == "200"
        assert wait_for(lambda: later.name in listed(node, "vtest"), 20), node.log()
        assert ok.name in listed(node, "vtest") and bad.name not in listed(node, "vtest")
        # Put there out of band as well, the file is left out and named; the rest is published.
        shutil.copy(bad, node.data / "packages" / "vtest" / bad.name)
        assert status_of(node, f"/files/vtest/{bad.name}") == 404
        done = run_marlith(marlith_bin, tmp_path, "rebuild-index", "--data-dir", str(node.data))
        assert done.returncode != 0 and bad.name in done.stderr, done.stderr
        assert ok.name in listed(node, "vtest") and later.name in listed(node, "vtest")
        assert bad.name not in listed(node, "vtest")
    finally:
        node.kill()


def tear(kind, body):
    """`body` (a sidecar) damaged as `kind` says."""
    if kind == "appended":
        return body + b"x"
    if kind == "cut":
        return body[: len(body) // 2]
    if kind == "foreign":
        return b'["not","a","sidecar"]'
    if kind == "wrong-type":
        doc = json.loads(body)
        doc["size"] = str(doc["size"])
        return json.dumps(doc, separators=(",", ":")).encode()
    assert kind == "empty"
    return b""


TEARS = ["appended", "cut", "foreign", "wrong-type", "empty"]


def test_a_torn_sidecar_on_a_directory_is_answered_alike_and_rebuilt(marlith_bin, tmp_path):
    node = Server(marlith_bin, tmp_path, *CREDS, log_path=tmp_path / "serve.log")
    try:
        (tmp_path / "d").mkdir()
        wheels = {kind: small_wheel(tmp_path / "d", "demo", f"1.{i}") for i, kind in enumerate(TEARS)}
        kept = small_wheel(tmp_path / "d", "demo", "2.0")
        for w in [*wheels.values(), kept]:
            assert upload(node, w, "demo", w.name.split("-")[1])[0] == "200"
        assert wait_for(lambda: len(listed(node, "demo")) == len(TEARS) + 1, 20)
        # Read once first, so a reader that remembers a sidecar it saw is put to the test too.
        for w in wheels.values():
            assert status_of(node, f"/files/demo/{w.name}") == 200
        for kind, w in wheels.items():
            p = sidecar_path(node.data, "demo", w.name)
            p.write_bytes(tear(kind, p.read_bytes()))
        # A change of the project makes the worker read its files again.
        later = small_wheel(tmp_path / "d", "demo", "3.0")
        assert upload(node, later, "demo", "3.0")[0] == "200"
        assert wait_for(lambda: later.name in listed(node, "demo"), 20)

        def answers(w):
            return (w.name in listed(node, "demo"), w.name.encode() in get(node, "/simple/demo/")[1],
                    status_of(node, f"/files/demo/{w.name}"), status_of(node, f"/files/demo/{w.name}.metadata"))

        for kind, w in wheels.items():
            assert wait_for(lambda: answers(w) == (False, False, 404, 404), 20), (kind, answers(w))
        assert answers(kept) == (True, True, 200, 200)

        done = run_marlith(marlith_bin, tmp_path, "rebuild-index", "--data-dir", str(node.data))
        assert done.returncode == 0, done.stderr
        for kind, w in wheels.items():
            rebuilt = json.loads(sidecar_path(node.data, "demo", w.name).read_bytes())
            assert rebuilt["sha256"] == sha(w) and rebuilt["size"] == w.stat().st_size, kind
            assert w.name in done.stderr, kind
            assert wait_for(lambda: answers(w) == (True, True, 200, 200), 20), (kind, answers(w))
        verified = run_marlith(marlith_bin, tmp_path, "verify-index", "--data-dir", str(node.data))
        assert verified.returncode == 0, verified.stdout

        # A sidecar the bytes cannot rebuild (a directory in its place): named, and no success.
        gone = sidecar_path(node.data, "demo", kept.name)
        gone.unlink()
        (gone / "x").mkdir(parents=True)
        failed = run_marlith(marlith_bin, tmp_path, "rebuild-index", "--data-dir", str(node.data))
        assert failed.returncode != 0 and kept.name in failed.stderr, failed.stderr
        # Changed by another process: this node's answers agree once a cached page would have gone.
        assert wait_for(lambda: answers(kept) == (False, False, 404, 404), 10), answers(kept)
    finally:
        node.kill()


def test_a_torn_sidecar_on_a_bucket_is_answered_alike_and_rebuilt(marlith_bin, tmp_path):
    moto = s3_peer.peer("moto")
    bucket = s3_peer.new_bucket(moto)
    args = ["--buckets", f"s3://{bucket}", "--s3-endpoint-url", moto[0], "--s3-force-path-style",
            "--storage-prefix", "idx"]
    node = Server(marlith_bin, tmp_path, *args, *CREDS, env_extra=s3_env(moto), log_path=tmp_path / "serve.log")
    try:
        (tmp_path / "d").mkdir()
        torn = small_wheel(tmp_path / "d", "demo", "1.0")
        later = small_wheel(tmp_path / "d", "demo", "1.1")
        assert upload(node, torn, "demo", "1.0")[0] == "200"
        key = f"idx/packages/demo/{torn.name}.meta.json"
        status, _, body = s3_peer.call(moto, "GET", f"/{bucket}/{key}")
        assert status == 200
        url = f"{moto[0]}/{bucket}/{key}"
        damaged = tear("foreign", body)
        headers = {**s3_peer._sign("PUT", url, moto[1], moto[2], damaged), "Content-Type": "application/json"}
        with urllib.request.urlopen(urllib.request.Request(url, data=damaged, method="PUT", headers=headers)) as r:
            assert r.status == 200
        assert upload(node, later, "demo", "1.1")[0] == "200"
        assert wait_for(lambda: later.name in listed(node, "demo"), 20)
        assert torn.name not in listed(node, "demo")
        assert status_of(node, f"/files/demo/{torn.name}") == 404
        assert status_of(node, f"/files/demo/{torn.name}.metadata") == 404

        done = run_marlith(marlith_bin, tmp_path, "rebuild-index", *args, env_extra=s3_env(moto))
        assert done.returncode == 0, done.stderr
        assert wait_for(lambda: listed(node, "demo").get(torn.name) == sha(torn), 20)
        assert status_of(node, f"/files/demo/{torn.name}") == 200
    finally:
        node.kill()


def test_a_restore_from_the_distributions_alone_gets_its_wheel_metadata_back(marlith_bin, tmp_path):
    node = Server(marlith_bin, tmp_path, *CREDS, log_path=tmp_path / "serve.log")
    (tmp_path / "d").mkdir()
    wheel = small_wheel(tmp_path / "d", "restored", "1.0")
    try:
        assert upload(node, wheel, "restored", "1.0")[0] == "200"
    finally:
        node.kill()
    restored = tmp_path / "restored-data"
    (restored / "packages" / "restored").mkdir(parents=True)
    shutil.copy(node.data / "packages" / "restored" / wheel.name, restored / "packages" / "restored" / wheel.name)

    found = run_marlith(marlith_bin, tmp_path, "verify-index", "--data-dir", str(restored))
    assert found.returncode == 1 and "missing-metadata" in found.stdout, found.stdout
    done = run_marlith(marlith_bin, tmp_path, "rebuild-index", "--data-dir", str(restored))
    assert done.returncode == 0, done.stderr
    clean = run_marlith(marlith_bin, tmp_path, "verify-index", "--data-dir", str(restored))
    assert clean.returncode == 0, clean.stdout

    node = Server(marlith_bin, tmp_path, *CREDS, data=restored, log_path=tmp_path / "restored.log")
    try:
        status, body = get(node, f"/files/restored/{wheel.name}.metadata")
        with zipfile.ZipFile(wheel) as z:
            assert status == 200 and body == z.read("restored-1.0.dist-info/METADATA")
        files = (project_files(node, "restored") or {}).get("files", [])
        assert [f.get("core-metadata") for f in files if f["filename"] == wheel.name][0]
    finally:
        node.kill()
