"""Several buckets over one corpus on the real peers: the copy matrix and server-side
copies, two nodes sharing one leader, a node paused and resumed, and a store that hangs
at start-up."""
import hashlib
import json
import os
import signal
import subprocess
import time

import s3_peer
from support.clients import get, pip_install, project_files, twine
from support.dists import small_wheel
from support.nodes import CREDS, Server, own_moto_or_skip
from store_proxy import RecordingRelay
from support.waits import wait_for
from test_object_store import s3_env

FAST = ["--repl-sweep-interval-secs", "1", "--log-format", "json"]


def events(node, message):
    out = []
    for line in node.log().splitlines():
        try:
            e = json.loads(line)
        except ValueError:
            continue
        if field(e, "message") == message:
            out.append(e)
    return out


def field(event, name):
    return event.get(name, (event.get("fields") or {}).get(name))


def matrix(node):
    return {(field(e, "destination"), field(e, "source")): (field(e, "transport"), field(e, "reason"))
            for e in events(node, "replication copy matrix")}


def server_side_copies(node):
    status, text = get(node, "/metrics")
    assert status == 200
    copies = [line for line in text.decode().splitlines()
              if line.startswith("marlith_replication_server_side_copies_total")]
    assert copies, text
    return float(copies[0].split()[-1])


def s3_get(info, bucket, key):
    status, _, body = s3_peer.call(info, "GET", f"/{bucket}/{key}")
    return body if status == 200 else None


def az_get(info, container, key):
    status, _, body = s3_peer.az_call(info, "GET", f"/{container}/{key}")
    return body if status == 200 else None


def test_four_buckets_copy_within_a_provider_and_stream_across(marlith_bin, tmp_path):
    moto, az = s3_peer.peer("moto"), s3_peer.azurite()
    a, b = s3_peer.new_bucket(moto), s3_peer.new_bucket(moto)
    c, d = s3_peer.new_container(az), s3_peer.new_container(az)
    ids = [f"s3://{a}", f"s3://{b}", f"az://{c}", f"az://{d}"]
    node = Server(marlith_bin, tmp_path, "--buckets", ",".join(ids), "--s3-endpoint-url", moto[0],
                  "--s3-force-path-style", "--azure-use-emulator", "--azure-endpoint-url", az[0],
                  "--storage-prefix", "idx", *CREDS, *FAST, env_extra=s3_env(moto), log_path=tmp_path / "serve.log")
    try:
        assert wait_for(lambda: events(node, "replication transport matrix computed"), 20), node.log()
        same = {(ids[1], ids[0]), (ids[0], ids[1]), (ids[3], ids[2]), (ids[2], ids[3])}
        got = matrix(node)
        assert len(got) == 12, got
        for pair, (transport, reason) in got.items():
            if pair in same:
                assert transport == "copy", (pair, transport, reason)
            else:
                assert (transport, reason) == ("stream", "ineligible (provider/endpoint/identity)"), pair
        assert field(events(node, "replication transport matrix computed")[0], "copyable_pairs") == 4
        # No probe object is left, and every bucket holds the same topology stamp.
        assert not s3_peer.keys(moto, a, "idx/_staging/") and not s3_peer.keys(moto, b, "idx/_staging/")
        assert not s3_peer.az_keys(az, c, "idx/_staging/") and not s3_peer.az_keys(az, d, "idx/_staging/")
        stamps = [s3_get(moto, a, "idx/_topology/stamp.json"), s3_get(moto, b, "idx/_topology/stamp.json"),
                  az_get(az, c, "idx/_topology/stamp.json"), az_get(az, d, "idx/_topology/stamp.json")]
        assert stamps[0] and all(s == stamps[0] for s in stamps), stamps

        wheel = small_wheel(tmp_path, "matrixpkg", "1.0")
        r = twine(node, [wheel])
        assert r.returncode == 0, r.stdout + r.stderr
        key = f"idx/packages/matrixpkg/{wheel.name}"

        def everywhere():
            return (s3_get(moto, b, key + ".meta.json") and az_get(az, c, key + ".meta.json")
                    and az_get(az, d, key + ".meta.json"))
        assert wait_for(everywhere, 30), node.log()[-4000:]
        body = wheel.read_bytes()
        assert s3_get(moto, b, key) == body and az_get(az, c, key) == body and az_get(az, d, key) == body
        # The server-side copy to the other S3 bucket records the store's own MD5.
        sidecar = json.loads(s3_get(moto, b, key + ".meta.json"))
        assert sidecar["store-checksum"]["algo"] == "md5", sidecar
        assert sidecar["store-checksum"]["value"] == hashlib.md5(body).hexdigest()
        # One copy went server-side (to the other S3 bucket), the two Azure ones streamed.
        assert server_side_copies(node) >= 1
    finally:
        node.kill()


def test_two_radosgw_buckets_copy_under_strict_signatures(marlith_bin, tmp_path):
    rgw = s3_peer.peer("rgw")
    a, b = s3_peer.new_bucket(rgw), s3_peer.new_bucket(rgw)
    ids = [f"s3://{a}", f"s3://{b}"]
    node = Server(marlith_bin, tmp_path, "--buckets", ",".join(ids), "--s3-endpoint-url", rgw[0],
                  "--s3-force-path-style", "--storage-prefix", "idx", *CREDS, *FAST, env_extra=s3_env(rgw),
                  log_path=tmp_path / "serve.log")
    try:
        assert wait_for(lambda: events(node, "replication transport matrix computed"), 20), node.log()
        got = matrix(node)
        assert got == {(ids[1], ids[0]): ("copy", None), (ids[0], ids[1]): ("copy", None)}, node.log()
        assert not s3_peer.keys(rgw, a, "idx/_staging/") and not s3_peer.keys(rgw, b, "idx/_staging/")
    finally:
        node.kill()


def lease_holder(info, bucket):
    body = s3_get(info, bucket, "idx/_leader/lease.json")
    return json.loads(body)["holder"] if body else None


def test_two_nodes_share_one_leader_and_a_paused_one_hands_over(marlith_bin, tmp_path):
    moto = s3_peer.peer("moto")
    a, b = s3_peer.new_bucket(moto), s3_peer.new_bucket(moto)
    args = ["--buckets", f"s3://{a},s3://{b}", "--s3-endpoint-url", moto[0], "--s3-force-path-style",
            "--storage-prefix", "idx", "--lease-ttl-secs", "2", *CREDS, *FAST]
    (tmp_path / "n1").mkdir()
    (tmp_path / "n2").mkdir()
    n1 = Server(marlith_bin, tmp_path / "n1", *args, env_extra=s3_env(moto), log_path=tmp_path / "n1.log")
    n2 = Server(marlith_bin, tmp_path / "n2", *args, env_extra=s3_env(moto), log_path=tmp_path / "n2.log")
    try:
        pids = {n1.pid: n1, n2.pid: n2}
        assert wait_for(lambda: lease_holder(moto, a), 15), "no leader"
        holders = set()
        for _ in range(6):
            holders.add(lease_holder(moto, a).split("-")[0])
            time.sleep(0.5)
        assert len(holders) == 1, holders
        leader = pids[int(holders.pop())]
        follower = n2 if leader is n1 else n1

        # Pause the leader past its lease: the other node takes over.
        leader.proc.send_signal(19)  # SIGSTOP
        try:
            assert wait_for(lambda: lease_holder(moto, a).split("-")[0] == str(follower.pid), 20), "no hand-over"
            wheel = small_wheel(tmp_path, "pausedpkg", "1.0")
            r = twine(follower, [wheel])
            assert r.returncode == 0, r.stdout + r.stderr
        finally:
            leader.proc.send_signal(18)  # SIGCONT
        # Resumed, the old leader finds the lease gone and does not take it back.
        assert wait_for(lambda: any(field(e, "holder") for e in events(leader, "lease lost; leader work stopped"))
                        or lease_holder(moto, a).split("-")[0] == str(follower.pid), 10)
        time.sleep(3)
        assert lease_holder(moto, a).split("-")[0] == str(follower.pid)
        # Both nodes serve the file uploaded while one was paused.
        for n in (leader, follower):
            assert wait_for(lambda: (project_files(n, "pausedpkg") or {}).get("files"), 15), n.log()[-3000:]
        r = pip_install(leader, "pausedpkg==1.0", target=tmp_path / "t")
        assert r.returncode == 0, r.stdout + r.stderr
    finally:
        n1.kill()
        n2.kill()


def test_a_store_paused_at_start_moves_writes_to_the_next_bucket(marlith_bin, tmp_path):
    moto = s3_peer.peer("moto")
    own = own_moto_or_skip(tmp_path)
    try:
        first = s3_peer.new_bucket(own.info)
        second = s3_peer.new_bucket(moto)
        config = tmp_path / "marlith.toml"
        config.write_text(f'[serve.bucket."s3://{first}"]\nendpoint-url = "{own.info[0]}"\n')
        own.pause()
        node = Server(marlith_bin, tmp_path, "--config", str(config), "--buckets", f"s3://{first},s3://{second}",
                      "--s3-endpoint-url", moto[0], "--s3-force-path-style", "--storage-prefix", "idx", *CREDS,
                      *FAST, env_extra=s3_env(moto), log_path=tmp_path / "serve.log")
        try:
            assert events(node, "preferred bucket unavailable at startup; selected reachable bucket"), node.log()
            wheel = small_wheel(tmp_path, "movedpkg", "1.0")
            r = twine(node, [wheel])
            assert r.returncode == 0, r.stdout + r.stderr
            assert f"idx/packages/movedpkg/{wheel.name}" in s3_peer.keys(moto, second, "idx/packages/movedpkg/")
            own.resume()
        finally:
            node.kill()
    finally:
        own.stop()


def test_nodes_of_the_old_bucket_list_stop_writing_after_a_migration(marlith_bin, tmp_path):
    moto = s3_peer.peer("moto")
    a, b, c = (s3_peer.new_bucket(moto) for _ in range(3))
    store = ["--s3-endpoint-url", moto[0], "--s3-force-path-style", "--storage-prefix", "idx"]
    args = ["--buckets", f"s3://{a},s3://{b}", *store, *CREDS, *FAST]
    nodes = []
    for name in ("n1", "n2"):
        (tmp_path / name).mkdir()
        nodes.append(Server(marlith_bin, tmp_path / name, *args, env_extra=s3_env(moto),
                            log_path=tmp_path / f"{name}.log"))
    try:
        assert wait_for(lambda: lease_holder(moto, a), 15), "no leader"
        wheels = [small_wheel(tmp_path / f"n{i + 1}", f"before{i}", "1.0") for i in range(len(nodes))]
        for n, wheel in zip(nodes, wheels):
            r = twine(n, [wheel])
            assert r.returncode == 0, r.stdout + r.stderr
        # Only the leader's worker publishes pages, and a fenced node publishes none: the
        # pages are out before the migration, so the fenced nodes have them to serve.
        for n in nodes:
            for i in range(len(nodes)):
                assert wait_for(lambda: (project_files(n, f"before{i}") or {}).get("files"), 15), n.log()[-3000:]

        env = {k: v for k, v in os.environ.items() if not k.startswith(("MARLITH_", "AWS_"))}
        env.update(HOME=str(tmp_path), AWS_ACCESS_KEY_ID=moto[1], AWS_SECRET_ACCESS_KEY=moto[2],
                   AWS_EC2_METADATA_DISABLED="true")
        migrate = [marlith_bin, "buckets", "migrate", "--buckets", f"s3://{a},s3://{b},s3://{c}", *store]
        runs = []

        def migrated():
            # Refused while a fan-out note is still on its way.
            runs.append(subprocess.run(migrate, cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60))
            return runs[-1].returncode == 0
        assert wait_for(migrated, 30), runs[-1].stderr
        assert f"migrate: warning: bucket 's3://{a}' has a live leader lease" in runs[-1].stderr, runs[-1].stderr

        for i, n in enumerate(nodes):
            assert wait_for(lambda: events(n, "bucket topology was migrated since this node started (`marlith "
                                              "buckets migrate`); writes fenced until it restarts with the new "
                                              "bucket list"), 15), n.log()[-3000:]
            r = twine(n, [small_wheel(tmp_path / f"n{i + 1}", f"after{i}", "1.0")])
            assert r.returncode != 0 and "503" in r.stdout + r.stderr, r.stdout + r.stderr
            for bucket in (a, b, c):
                assert s3_get(moto, bucket, f"idx/packages/after{i}/after{i}-1.0-py3-none-any.whl") is None
            # Reads go on: the page and the file.
            files = wait_for(lambda: (project_files(n, f"before{i}") or {}).get("files"), 15)
            assert files and files[0]["filename"] == wheels[i].name, (files, n.log()[-3000:])
            status, body = get(n, files[0]["url"].split("#")[0])
            assert status == 200 and body == wheels[i].read_bytes(), (status, n.log()[-3000:])
    finally:
        for n in nodes:
            n.kill()


def test_a_fenced_node_writes_nothing_and_a_node_of_the_new_list_takes_the_lease(marlith_bin, tmp_path):
    """Every request of the old node goes through a relay that records it: once the node
    is fenced by `buckets migrate` it sends no write at all (no counter segment, no lease
    renewal, no view, no marker), not even at shutdown, and a node started on the new
    bucket list takes the lease once the old one runs out, then builds the views of its
    own upload."""
    moto = s3_peer.peer("moto")
    a, b, c = (s3_peer.new_bucket(moto) for _ in range(3))
    ttl = "3"
    relay = RecordingRelay(moto[0])
    common = ["--s3-force-path-style", "--storage-prefix", "idx", "--lease-ttl-secs", ttl, "--download-stats", "true",
              "--counters-flush-interval-secs", "1", *CREDS, *FAST]
    (tmp_path / "old").mkdir()
    (tmp_path / "new").mkdir()
    old = Server(marlith_bin, tmp_path / "old", "--buckets", f"s3://{a},s3://{b}", "--s3-endpoint-url", relay.url,
                 *common, env_extra=s3_env(moto), log_path=tmp_path / "old.log")
    new = None
    try:
        assert wait_for(lambda: lease_holder(moto, a), 15), "no leader"
        wheel = small_wheel(tmp_path / "old", "fencedpkg", "1.0")
        r = twine(old, [wheel])
        assert r.returncode == 0, r.stdout + r.stderr
        assert wait_for(lambda: (project_files(old, "fencedpkg") or {}).get("files"), 15)

        env = {k: v for k, v in os.environ.items() if not k.startswith(("MARLITH_", "AWS_"))}
        env.update(HOME=str(tmp_path), AWS_ACCESS_KEY_ID=moto[1], AWS_SECRET_ACCESS_KEY=moto[2],
                   AWS_EC2_METADATA_DISABLED="true")
        migrate = [marlith_bin, "buckets", "migrate", "--buckets", f"s3://{a},s3://{b},s3://{c}",
                   "--s3-endpoint-url", moto[0], "--s3-force-path-style", "--storage-prefix", "idx"]
        runs = []

        def migrated():
            runs.append(subprocess.run(migrate, cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60))
            return runs[-1].returncode == 0
        assert wait_for(migrated, 30), runs[-1].stderr
        fence = ("bucket topology was migrated since this node started (`marlith buckets migrate`); writes fenced "
                 "until it restarts with the new bucket list")
        assert wait_for(lambda: events(old, fence), 30), old.log()[-3000:]
        # A write that passed the fence just before it rose may still land; once the relay has
        # seen no write for a while, none is on its way.
        assert wait_for(lambda: relay.writes_quiet_for(1.5), 30), relay.requests[-20:]
        mark = relay.mark()
        fenced_holder = lease_holder(moto, a)
        taken = len(events(old, "lease acquired")) + len(events(old, "lease stolen (expired or bogus expiry)"))

        # Downloads are still served and counted in memory; nothing reaches a bucket.
        status, _ = get(old, f"/files/fencedpkg/{wheel.name}")
        assert status in (200, 302)
        r = twine(old, [small_wheel(tmp_path / "old", "fencedpkg", "1.1")])
        assert r.returncode != 0 and "503" in r.stdout + r.stderr, r.stdout + r.stderr

        new = Server(marlith_bin, tmp_path / "new", "--buckets", f"s3://{a},s3://{b},s3://{c}", "--s3-endpoint-url",
                     moto[0], *common, env_extra=s3_env(moto), log_path=tmp_path / "new.log")
        assert wait_for(lambda: lease_holder(moto, a) not in (None, fenced_holder), 30), new.log()[-3000:]
        assert events(new, "lease stolen (expired or bogus expiry)") or events(new, "lease acquired"), new.log()
        late = small_wheel(tmp_path / "new", "newlistpkg", "1.0")
        r = twine(new, [late])
        assert r.returncode == 0, r.stdout + r.stderr
        assert wait_for(lambda: (project_files(new, "newlistpkg") or {}).get("files"), 20), new.log()[-3000:]

        old.stop(signal.SIGTERM)
        assert relay.writes_since(mark) == [], relay.writes_since(mark)
        # The old node kept reading through the relay: it was alive, and only its writes stopped.
        assert len(relay.requests) > mark
        # The fence is logged once; the refusals of its own background writes that follow
        # (counter flushes, marker sweeps, rebuilds) are expected, so none is a warning.
        noisy = [line for line in old.log().splitlines()
                 if "writes are fenced" in line and '"level":"WARN"' in line or '"level":"ERROR"' in line
                 and "writes are fenced" in line]
        assert noisy == [], noisy[:5]
        # Its leases (one per bucket) were all taken before the fence, none after.
        assert len(events(old, "lease acquired")) + len(events(old, "lease stolen (expired or bogus expiry)")) == taken
    finally:
        old.kill()
        if new:
            new.kill()
        relay.close()
