"""Object-store faults with the real binary: a store that drops its connections in the
middle of a large upload, a store that ignores conditional requests, one that answers
reads of an object it is still settling with part of it, and one whose answer to a write
that landed is lost."""
import base64
import concurrent.futures
import hashlib
import json
import os
import subprocess
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest

import s3_peer
from store_proxy import (ConflictRelay, HeaderDropRelay, LostAnswerRelay, PublishBarrierRelay, RefusingRelay, TcpRelay,
                         TornReadRelay)
from support.clients import ADMIN, UP, curl_upload, pip_install, project_files, status_and_body, twine
from support.dists import big_wheel, build_project
from support.nodes import CREDS, Server, marlith_env
from support.waits import wait_for
from test_object_store import s3_args, s3_env


def upload_once(node, wheel, version="1.0.0"):
    """One legacy upload, no retries: the status code."""
    fields = (":action=file_upload", "name=cutpkg", f"version={version}")
    return status_and_body(curl_upload(node, wheel, wheel.name, UP, before=fields, output="/dev/null", timeout=120))[0]


def test_store_cut_mid_large_upload_leaves_nothing_and_a_retry_lands(marlith_bin, tmp_path):
    moto = s3_peer.peer("moto")
    first, second = s3_peer.new_bucket(moto), s3_peer.new_bucket(moto)
    wheel = big_wheel(tmp_path, "cutpkg", 65 * 1024 * 1024 + 1)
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


def test_racing_large_uploads_of_one_name_keep_the_winners_bytes(marlith_bin, tmp_path):
    """Two nodes on one bucket take two different wheels of one name, above the single-put
    limit, at once; the store lets both creates in, as moto does when they arrive together.
    Whichever upload is answered OK, the listed hash is the stored bytes' and its own."""
    moto = s3_peer.peer("moto")
    bucket = s3_peer.new_bucket(moto)
    relay = PublishBarrierRelay(moto[0], ".whl")
    nodes = [Server(marlith_bin, tmp_path, "--buckets", f"s3://{bucket}", "--s3-endpoint-url", relay.url,
                    "--s3-force-path-style", "--storage-prefix", "idx", *CREDS, env_extra=s3_env(moto),
                    log_path=tmp_path / f"node{i}.log") for i in range(2)]
    try:
        for version in ("1.0.0", "2.0.0", "3.0.0"):
            wheels = []
            for i in range(2):
                (tmp_path / f"w{i}").mkdir(exist_ok=True)
                wheels.append(big_wheel(tmp_path / f"w{i}", "cutpkg", 70 * 1024 * 1024, version))
            with concurrent.futures.ThreadPoolExecutor(2) as pool:
                codes = list(pool.map(lambda nw: upload_once(nw[0], nw[1], version), zip(nodes, wheels)))
            assert sorted(codes) == ["200", "409"], (version, codes)
            winner = hashlib.sha256(wheels[codes.index("200")].read_bytes()).hexdigest()
            name = wheels[0].name
            status, _, body = s3_peer.call(moto, "GET", f"/{bucket}/idx/packages/cutpkg/{name}")
            assert status == 200
            assert hashlib.sha256(body).hexdigest() == winner, (version, codes)

            def listed():
                files = {f["filename"]: f["hashes"]["sha256"] for f in (project_files(nodes[0], "cutpkg") or {})
                         .get("files", [])}
                return files.get(name)

            assert wait_for(lambda: listed() is not None, 30), nodes[0].log()
            assert listed() == winner, (version, codes)
            for w in wheels:
                w.unlink()
        assert relay.met >= 2, "the creates never reached the store together"
        assert not s3_peer.keys(moto, bucket, "idx/_staging/")
    finally:
        for n in nodes:
            n.kill()
        relay.close()


def test_an_upload_refused_after_its_file_landed_never_comes_back(marlith_bin, tmp_path):
    """The store refuses everything once the new file was written and read back, so the
    refused upload cannot take it back at once. Once the store answers again the file is
    not served, a retry with other bytes is stored, and a later backfill never publishes
    the refused bytes; nor is a file with no sidecar, put there out of band, served."""
    moto = s3_peer.peer("moto")
    bucket = s3_peer.new_bucket(moto)
    relay = RefusingRelay(moto[0])
    node = Server(marlith_bin, tmp_path, "--buckets", f"s3://{bucket}", "--s3-endpoint-url", relay.url,
                  "--s3-force-path-style", "--storage-prefix", "idx", "--intent-grace-secs", "3",
                  "--reconcile-interval-secs", "1", *CREDS, env_extra=s3_env(moto), log_path=tmp_path / "serve.log")

    def served(name):
        with urllib.request.urlopen(urllib.request.Request(node.url(f"/files/cutpkg/{name}")), timeout=30) as r:
            return r.status, r.read()

    def status_of(name):
        try:
            return served(name)[0]
        except urllib.error.HTTPError as e:
            return e.code

    def listed(name):
        files = (project_files(node, "cutpkg") or {}).get("files", [])
        return {f["filename"]: f["hashes"]["sha256"] for f in files}.get(name)

    try:
        for retry, version in ((True, "1.0.0"), (False, "2.0.0")):
            (tmp_path / version).mkdir()
            refused = big_wheel(tmp_path / version, "cutpkg", 64 * 1024, version)
            key = f"/{bucket}/idx/packages/cutpkg/{refused.name}"
            relay.refuse_after(lambda method, path, status: method == "HEAD" and path == key and status == 200)
            assert upload_once(node, refused, version) == "503", (version, node.log())
            assert relay.refused_once.is_set(), "the store never refused"
            assert wait_for(lambda: not relay.refusing.is_set(), 10)
            # A store that stopped answering is given up on (503) until the node sees it back.
            assert wait_for(lambda: status_of(refused.name) != 503, 15), version
            assert status_of(refused.name) == 404, version
            if retry:
                (tmp_path / version / "again").mkdir()
                again = big_wheel(tmp_path / version / "again", "cutpkg", 64 * 1024, version)
                assert upload_once(node, again, version) == "200", (version, node.log())
                want = hashlib.sha256(again.read_bytes()).hexdigest()
                assert wait_for(lambda: listed(refused.name) == want, 30), (version, listed(refused.name))
                assert hashlib.sha256(served(refused.name)[1]).hexdigest() == want
            else:
                # Well past the intent grace, with audits every second: nothing is published.
                assert wait_for(lambda: s3_peer.head(moto, bucket, key[len(bucket) + 2:])[0] == 404, 30), version
                time.sleep(6)
                assert listed(refused.name) is None, version
                assert status_of(refused.name) == 404, version

        # No sidecar, not served: fresh, it is younger than the grace a backfill waits.
        url = f"{moto[0]}/{bucket}/idx/packages/cutpkg/cutpkg-3.0.0.tar.gz"
        headers = {**s3_peer._sign("PUT", url, moto[1], moto[2], b"orphan"), "Content-Type": "application/octet-stream"}
        with urllib.request.urlopen(urllib.request.Request(url, data=b"orphan", method="PUT", headers=headers)) as r:
            assert r.status == 200
        assert status_of("cutpkg-3.0.0.tar.gz") == 404
    finally:
        node.kill()
        relay.close()


def put_object(moto, bucket, key, body):
    url = f"{moto[0]}/{bucket}/{key}"
    # With urllib's default (form) content type moto keeps an empty body.
    headers = {**s3_peer._sign("PUT", url, moto[1], moto[2], body), "Content-Type": "application/octet-stream"}
    with urllib.request.urlopen(urllib.request.Request(url, data=body, method="PUT", headers=headers)) as r:
        assert r.status == 200


def test_an_unreadable_project_status_refuses_uploads_and_piles_up_no_markers(marlith_bin, tmp_path):
    """On two buckets, with audits every second, a project whose status document does not
    read: an upload is refused rather than taken and never listed, the errors name the
    document, and the change markers stay as they are."""
    moto = s3_peer.peer("moto")
    first, second = s3_peer.new_bucket(moto), s3_peer.new_bucket(moto)
    node = Server(marlith_bin, tmp_path, "--buckets", f"s3://{first},s3://{second}", "--s3-endpoint-url", moto[0],
                  "--s3-force-path-style", "--storage-prefix", "idx", "--reconcile-interval-secs", "1", *CREDS,
                  env_extra=s3_env(moto), log_path=tmp_path / "serve.log")
    try:
        (tmp_path / "a").mkdir()
        assert upload_once(node, big_wheel(tmp_path / "a", "cutpkg", 16 * 1024, "1.0.0"), "1.0.0") == "200", node.log()
        assert wait_for(lambda: (project_files(node, "cutpkg") or {}).get("files"), 30), node.log()
        for bucket in (first, second):
            put_object(moto, bucket, "idx/packages/cutpkg/.project-status.json", b'{"status": "quarant')
        (tmp_path / "b").mkdir()
        assert upload_once(node, big_wheel(tmp_path / "b", "cutpkg", 16 * 1024, "2.0.0"), "2.0.0") == "503", node.log()

        def markers():
            return len(s3_peer.keys(moto, first, "idx/_dirty/")) + len(s3_peer.keys(moto, second, "idx/_dirty/"))

        time.sleep(3)
        before = markers()
        time.sleep(6)
        assert markers() <= before, (before, markers())
        assert "packages/cutpkg/.project-status.json does not read" in node.log()
    finally:
        node.kill()


def test_a_status_change_that_keeps_losing_its_race_asks_for_a_retry(marlith_bin, tmp_path):
    moto = s3_peer.peer("moto")
    first, second = s3_peer.new_bucket(moto), s3_peer.new_bucket(moto)
    relay = ConflictRelay(moto[0], "/.project-status.json")
    node = Server(marlith_bin, tmp_path, "--buckets", f"s3://{first},s3://{second}", "--s3-endpoint-url", relay.url,
                  "--s3-force-path-style", "--storage-prefix", "idx", *CREDS, env_extra=s3_env(moto),
                  log_path=tmp_path / "serve.log")
    try:
        (tmp_path / "a").mkdir()
        assert upload_once(node, big_wheel(tmp_path / "a", "cutpkg", 16 * 1024, "1.0.0"), "1.0.0") == "200", node.log()
        r = subprocess.run(["curl", "-sS", "-D", "-", "-o", "/dev/null", "-u", f"{ADMIN[0]}:{ADMIN[1]}", "-X", "POST",
                            "--data-binary", '{"status":"archived"}', "-H", "Content-Type: text/plain",
                            node.url("/project/cutpkg/status")], capture_output=True, text=True, timeout=60)
        head = r.stdout.lower()
        assert head.startswith("http/1.1 503"), r.stdout
        assert "\nretry-after: " in head, r.stdout
        assert relay.refused >= 8
    finally:
        node.kill()
        relay.close()


def test_a_store_ignoring_conditions_is_refused_at_start(marlith_bin, tmp_path):
    moto = s3_peer.peer("moto")
    bucket = s3_peer.new_bucket(moto)
    relay = HeaderDropRelay(moto[0])
    try:
        env = marlith_env(tmp_path, **s3_env(moto))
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
        wheel = big_wheel(tmp_path, "cutpkg", 1024)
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


@pytest.mark.parametrize("written", [".whl", ".whl.meta.json"], ids=["artifact", "sidecar"])
@pytest.mark.parametrize("peer_name", ["moto", "rgw", "azurite"])
def test_an_upload_whose_store_answer_was_lost_is_stored_once_and_answered_ok(marlith_bin, tmp_path, peer_name,
                                                                               written):
    """The store takes the create of the wheel or of its sidecar and the connection dies
    before its answer: the retry finds the key taken, by these very bytes, so the upload is
    answered OK (not as a duplicate of itself) and installs; on every backend alike."""
    if peer_name == "azurite":
        info = s3_peer.azurite()
        container = s3_peer.new_container(info)
        relay = LostAnswerRelay(info[0], written)
        args = ["--buckets", f"az://{container}", "--azure-use-emulator", "--azure-endpoint-url",
                relay.url + urllib.parse.urlsplit(info[0]).path, "--storage-prefix", "idx", *CREDS]
        env = {"AWS_EC2_METADATA_DISABLED": "true"}

        def stored():
            return s3_peer.az_keys(info, container, "idx/packages/lostpkg/")
    else:
        info = s3_peer.peer(peer_name)
        bucket = s3_peer.new_bucket(info)
        relay = LostAnswerRelay(info[0], written)
        args = s3_args((relay.url, *info[1:]), bucket)
        env = s3_env(info)

        def stored():
            return s3_peer.keys(info, bucket, "idx/packages/lostpkg/")
    node = Server(marlith_bin, tmp_path, *args, env_extra=env, log_path=tmp_path / "serve.log")
    try:
        files = build_project(tmp_path, "lostpkg", "1.0.0")
        r = twine(node, files)
        assert r.returncode == 0, r.stdout + r.stderr + node.log()
        assert relay.lost == 1, "no answer was lost"
        wheel = next(f for f in files if f.name.endswith(".whl"))
        assert f"idx/packages/lostpkg/{wheel.name}" in stored()
        assert wait_for(lambda: (project_files(node, "lostpkg") or {}).get("files"), 10), "not in the index"
        r = pip_install(node, "lostpkg==1.0.0", target=tmp_path / "t")
        assert r.returncode == 0, r.stdout + r.stderr
        again = twine(node, [wheel])
        assert again.returncode != 0 and "409" in again.stdout + again.stderr
    finally:
        node.kill()
        relay.close()
