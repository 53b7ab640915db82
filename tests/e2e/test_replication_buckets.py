"""Replication between s3:// buckets with the real binary on moto_server: what an
acknowledged upload holds on every bucket, a bucket that was away catching up, the
reconcile at start, byte conflicts frozen and set aside, a node killed mid-copy, a note
that names no valid project, and installs once the first bucket is lost."""
import json
import os
import subprocess
import time
import urllib.error
import urllib.request

import pytest

import s3_peer
from replication_peers import S3_ENV, TwoMotoBuckets, delete_object, get_object, package_objects, put_object, repl_notes, serve, sha256
from support.clients import admin_call, get, pip_install, project_files, twine
from support.dists import big_wheel, build_project
from support.nodes import Moto, own_moto_or_skip
from support.waits import wait_for

COMPANIONS = ("", ".meta.json", ".metadata")


def held_or_owed(infos, buckets, writer, project, names):
    """Each bucket holds every file's artifact, sidecar and core metadata byte for byte as
    the writer does, or the writer's `_repl/` notes owe that bucket the file."""
    source = package_objects(infos[writer], buckets[writer], project)
    notes = repl_notes(infos[writer], buckets[writer])
    for i, bucket in enumerate(buckets):
        if i == writer:
            continue
        for name in names:
            if any(f"/{project}/{name}!" in n for n in notes):
                continue  # owed; a paused store is not read
            here = package_objects(infos[i], bucket, project)
            # Wheels carry core metadata; every file its artifact and sidecar.
            wanted = [name + s for s in COMPANIONS if s != ".metadata" or name.endswith(".whl")]
            held = all(k in source and here.get(k) == source[k] for k in wanted)
            assert held, (bucket, name, sorted(here), notes)


def comparable(info, bucket, project):
    """The project's objects on a bucket; the claim by its state (each bucket's claim has
    its own nonce)."""
    objects = package_objects(info, bucket, project)
    if ".origin" in objects:
        objects[".origin"] = json.loads(objects[".origin"])["origin"]
    return objects


def project_files_of(info, bucket, project):
    """File names in a bucket's own JSON view of the project."""
    body = get_object(info, bucket, f"simple/{project}/index.json")
    return sorted(f["filename"] for f in json.loads(body)["files"]) if body else []


def test_two_buckets_pause_of_the_second_then_catch_up(marlith_bin, tmp_path):
    """The second bucket's store is paused during uploads: each upload is acknowledged
    within the fan-out grace plus the note write, and after the store resumes the notes
    drain and both buckets hold the same files."""
    m1, m2 = own_moto_or_skip(tmp_path), Moto(tmp_path)
    try:
        a, b = s3_peer.new_bucket(m1.info, "ra"), s3_peer.new_bucket(m2.info, "rb")
        node = serve(marlith_bin, tmp_path, [a, b], "--fanout-grace-secs", "2",
                     default_url=m1.info[0], endpoints={b: m2.info[0]})
        try:
            files = build_project(tmp_path, "awaypkg", "1.0.0")
            m2.pause()
            try:
                for f in files:
                    started = time.monotonic()
                    r = twine(node, [f])
                    assert r.returncode == 0, r.stdout + r.stderr
                    print("ack", f.name, time.monotonic() - started)
                    # Acknowledged while the store is still paused: the upload waited
                    # only for the grace and the note, never for the bucket.
                    held_or_owed([m1.info, m2.info], [a, b], 0, "awaypkg", [f.name])
            finally:
                m2.resume()
            assert wait_for(lambda: not repl_notes(m1.info, a), 30), repl_notes(m1.info, a)
            in_a = comparable(m1.info, a, "awaypkg")
            assert in_a == comparable(m2.info, b, "awaypkg")
            assert all(f.name in in_a and f.name + ".meta.json" in in_a for f in files), sorted(in_a)
        finally:
            node.kill()
        # Files deleted from the second bucket while the node is down return by the
        # reconcile at start.
        wheel = next(f.name for f in files if f.name.endswith(".whl"))
        for suffix in COMPANIONS:
            delete_object(m2.info, b, f"packages/awaypkg/{wheel}{suffix}")
        node = serve(marlith_bin, tmp_path, [a, b], "--reconcile-interval-secs", "2",
                     default_url=m1.info[0], endpoints={b: m2.info[0]}, log_name="serve2.log")
        try:
            assert wait_for(lambda: comparable(m2.info, b, "awaypkg") == in_a, 30), \
                sorted(package_objects(m2.info, b, "awaypkg"))
            # A store restarted empty (the bucket made anew) is refilled.
            m2.restart_empty()
            s3_peer.call(m2.info, "PUT", f"/{b}")
            assert wait_for(lambda: comparable(m2.info, b, "awaypkg") == in_a, 40), \
                sorted(package_objects(m2.info, b, "awaypkg"))
            assert wait_for(lambda: (project_files_of(m2.info, b, "awaypkg")), 20)
        finally:
            node.kill()

    finally:
        m1.stop()
        m2.stop()


def test_three_buckets_every_change_everywhere_then_the_first_is_lost(marlith_bin, tmp_path):
    """With three buckets each acknowledged upload is on every bucket or owed by a note that
    a sweep drains; yank, delete and a status change reach every bucket; with the first
    bucket's store gone, pip still installs every acknowledged file."""
    m1 = own_moto_or_skip(tmp_path)
    m2 = Moto(tmp_path)
    try:
        a, b, c = s3_peer.new_bucket(m1.info, "ra"), s3_peer.new_bucket(m2.info, "rb"), s3_peer.new_bucket(m2.info, "rc")
        infos, buckets = [m1.info, m2.info, m2.info], [a, b, c]
        node = serve(marlith_bin, tmp_path, buckets, default_url=m2.info[0], endpoints={a: m1.info[0]})
        try:
            old = build_project(tmp_path, "threepkg", "1.0.0")
            new = build_project(tmp_path, "threepkg", "2.0.0")
            for f in old + new:
                r = twine(node, [f])
                assert r.returncode == 0, r.stdout + r.stderr
                held_or_owed(infos, buckets, 0, "threepkg", [f.name])
            assert wait_for(lambda: not repl_notes(m1.info, a), 20), repl_notes(m1.info, a)

            wheel = next(f.name for f in old if f.name.endswith(".whl"))
            sdist = next(f.name for f in old if f.name.endswith(".tar.gz"))
            assert admin_call(node, "POST", f"/files/threepkg/{wheel}/yank", b"broken")[0] == 200
            assert admin_call(node, "DELETE", f"/files/threepkg/{sdist}")[0] == 204
            status = json.dumps({"status": "deprecated", "reason": "use 3"}).encode()
            assert admin_call(node, "POST", "/project/threepkg/status", status)[0] == 200

            def reached(i):
                held = package_objects(infos[i], buckets[i], "threepkg")
                side = json.loads(held.get(wheel + ".meta.json") or b"{}")
                return (side.get("yanked") == "broken" and sdist not in held and sdist + ".tombstone" in held
                        and json.loads(held.get(".project-status.json") or b"{}").get("status") == "deprecated")
            for i in range(3):
                assert wait_for(lambda: reached(i), 20), (buckets[i], sorted(package_objects(infos[i], buckets[i], "threepkg")))
            kept = comparable(m1.info, a, "threepkg")
            assert comparable(m2.info, b, "threepkg") == kept == comparable(m2.info, c, "threepkg")
            # Each bucket's own views list what it holds.
            for i in (1, 2):
                assert wait_for(lambda: sdist not in project_files_of(infos[i], buckets[i], "threepkg"), 20)

            m1.stop()  # the first bucket is lost
            r = pip_install(node, "threepkg==2.0.0", target=tmp_path / "t1", no_deps=True)
            assert r.returncode == 0, r.stdout + r.stderr
            r = pip_install(node, "threepkg==1.0.0", target=tmp_path / "t2", no_deps=True)  # yanked, pinned
            assert r.returncode == 0, r.stdout + r.stderr
            assert "threepkg-1.0.0.dist-info" in {p.name for p in (tmp_path / "t2").iterdir()}
            for f in old + new:  # every acknowledged file, byte for byte; the deleted one stays gone
                status, body = get(node, f"/files/threepkg/{f.name}")
                assert (status, body) == ((404, body) if f.name == sdist else (200, f.read_bytes())), f.name
        finally:
            node.kill()
    finally:
        m1.stop()
        m2.stop()


def plant(info, bucket, project, f, epoch_ms):
    """Other bytes under the file's name on one bucket, as a rival node's upload."""
    body = b"planted rival bytes of " + f.name.encode()
    stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(epoch_ms // 1000)) + f".{epoch_ms % 1000:03d}000Z"
    side = {"sha256": sha256(body), "size": len(body), "version": "1.0.0", "upload-time": stamp,
            "upload-epoch-ms": epoch_ms,
            "yanked": False, "origin": "private"}
    put_object(info, bucket, f"packages/{project}/.origin", b'{"origin":"private","nonce":"' + b"0" * 32 + b'"}')
    put_object(info, bucket, f"packages/{project}/{f.name}", body)
    put_object(info, bucket, f"packages/{project}/{f.name}.meta.json", json.dumps(side, separators=(",", ":")).encode())
    return body


def quarantined(info, bucket, project):
    prefix = f"_quarantine/{project}/"
    return {get_object(info, bucket, k) for k in s3_peer.keys(info, bucket, prefix)}


def test_byte_conflicts_freeze_or_keep_the_first(marlith_bin, tmp_path):
    """Other bytes under one name on the second bucket: uploaded within 2000 ms of each
    other the name is frozen on both buckets with both byte strings set aside; further
    apart the first upload is kept and the later one set aside."""
    m = own_moto_or_skip(tmp_path)
    try:
        a, b = s3_peer.new_bucket(m.info, "ra"), s3_peer.new_bucket(m.info, "rb")
        node = serve(marlith_bin, tmp_path, [a, b], default_url=m.info[0])
        try:
            near = next(f for f in build_project(tmp_path, "nearpkg", "1.0.0") if f.name.endswith(".whl"))
            far = next(f for f in build_project(tmp_path, "farpkg", "1.0.0") if f.name.endswith(".whl"))

            rival = plant(m.info, b, "nearpkg", near, int(time.time() * 1000) + 300)
            r = twine(node, [near])
            print("near upload", r.returncode, r.stdout[-300:], r.stderr[-300:])
            for bucket in (a, b):
                assert wait_for(lambda: {near.name + ".frozen", near.name + ".tombstone"} <=
                                set(package_objects(m.info, bucket, "nearpkg")), 20), bucket
                held = package_objects(m.info, bucket, "nearpkg")
                assert near.name not in held and near.name + ".meta.json" not in held, sorted(held)
                assert wait_for(lambda: near.name not in project_files_of(m.info, bucket, "nearpkg"), 20)
            assert {rival, near.read_bytes()} <= quarantined(m.info, a, "nearpkg") | quarantined(m.info, b, "nearpkg")
            events = [l for l in node.log().splitlines() if "ERROR" in l and "byte conflict" in l]
            assert any("\u2014 frozen on both" in l and "nearpkg" in l for l in events), events
            again = twine(node, [near])
            assert again.returncode != 0 and "409" in again.stdout + again.stderr

            rival = plant(m.info, b, "farpkg", far, int(time.time() * 1000) - 60_000)
            r = twine(node, [far])
            print("far upload", r.returncode, r.stdout[-300:], r.stderr[-300:])
            for bucket in (a, b):
                assert wait_for(lambda: package_objects(m.info, bucket, "farpkg").get(far.name) == rival, 20), bucket
            assert far.read_bytes() in quarantined(m.info, a, "farpkg") | quarantined(m.info, b, "farpkg")
            assert wait_for(lambda: comparable(m.info, a, "farpkg") == comparable(m.info, b, "farpkg"), 20)
        finally:
            node.kill()
    finally:
        m.stop()


def test_node_killed_mid_copy_then_a_clean_pass(marlith_bin, tmp_path):
    """A large artifact owed to the second bucket: the node is killed while it copies;
    the second bucket never shows a partial artifact, and after a restart a pass completes
    the copy and leaves no spool file behind."""
    m1, m2 = own_moto_or_skip(tmp_path), Moto(tmp_path)
    spool = tmp_path / "spool"
    spool.mkdir()
    try:
        a, b = s3_peer.new_bucket(m1.info, "ra"), s3_peer.new_bucket(m2.info, "rb")
        # Well past the 64 MiB that a copy may hold in memory, so it goes through a spool file
        # and a multipart upload; MARLITH_TEST_MID_COPY_MIB=200 for the full-size run.
        big = big_wheel(tmp_path, "bigpkg", int(os.environ.get("MARLITH_TEST_MID_COPY_MIB", "128")) << 20)
        key = f"packages/bigpkg/{big.name}"
        args = ([a, b], "--fanout-grace-secs", "1", "--spool-dir", str(spool))
        node = serve(marlith_bin, tmp_path, *args, default_url=m1.info[0], endpoints={b: m2.info[0]})
        try:
            m2.pause()
            try:
                r = twine(node, [big])
                assert r.returncode == 0, r.stdout + r.stderr
                assert any(big.name in n for n in repl_notes(m1.info, a))
            finally:
                m2.resume()

            def copying():
                # Parts, a staged object, or the replication spool that a streamed PUT follows.
                return (s3_peer.open_uploads(m2.info, b) or s3_peer.keys(m2.info, b, "_staging/")
                        or list(spool.iterdir()))
            assert wait_for(copying, 30), "the copy never began"
            node.proc.kill()  # SIGKILL, mid-copy
            node.proc.wait()
        finally:
            node.kill()
        assert s3_peer.head(m2.info, b, key)[0] == 404, "a partial artifact on the second bucket"

        node = serve(marlith_bin, tmp_path, *args, default_url=m1.info[0], endpoints={b: m2.info[0]},
                     log_name="serve2.log")
        try:
            want = big.read_bytes()

            def report():
                """Both buckets' files and set-aside bytes, and what both nodes logged of replication."""
                lines = []
                for info, bucket in ((m1.info, a), (m2.info, b)):
                    for prefix in ("packages/bigpkg/", "_quarantine/"):
                        lines.append(f"{bucket} {prefix}: {s3_peer.keys(info, bucket, prefix)}")
                for log in ("serve.log", "serve2.log"):
                    text = (tmp_path / log).read_text(errors="replace")
                    lines += [f"{log}: {l}" for l in text.splitlines() if "replicat" in l or "byte conflict" in l]
                return "\n".join(lines)
            drained = wait_for(lambda: not repl_notes(m1.info, a), 90)
            # An acknowledged file that a copy cut short was never in conflict with itself.
            for info, bucket in ((m1.info, a), (m2.info, b)):
                held = set(s3_peer.keys(info, bucket, "packages/bigpkg/"))
                assert not {key + ".frozen", key + ".tombstone"} & held, report()
            assert drained, report()
            assert get_object(m2.info, b, key) == want, report()
            side = json.loads(get_object(m2.info, b, key + ".meta.json"))
            assert side["sha256"] == sha256(want) and side["size"] == len(want)
            # The pass that dropped the note may still be closing its staged copy.
            assert wait_for(lambda: list(spool.iterdir()) == [], 20), list(spool.iterdir())
        finally:
            node.kill()
    finally:
        m1.stop()
        m2.stop()


def test_two_buckets_proxied_files_are_owed_to_the_second_by_notes(marlith_bin, tmp_path):
    """Files the proxy fills on the first bucket, a small one filled on the request and a
    large one streamed while it fills, leave `_repl/` notes for the second bucket; once its
    store is back each file arrives there with its sidecar, core metadata and claim."""
    from scripted_upstream import Project, Upstream, send
    m1, m2 = own_moto_or_skip(tmp_path), Moto(tmp_path)
    up = Upstream()
    try:
        a, b = s3_peer.new_bucket(m1.info, "ra"), s3_peer.new_bucket(m2.info, "rb")
        wanted = []
        for project, size in (("proxsmall", 4096), ("proxlarge", 2 << 20)):
            name = f"{project}-1.0-py3-none-any.whl"
            data = os.urandom(size)
            meta = f"Metadata-Version: 2.1\nName: {project}\nVersion: 1.0\n".encode()
            page = up.page_of(Project(project, files={name: data},
                                      listed={name: {"core-metadata": {"sha256": sha256(meta)}}}))
            up.add(Project(project, files={name: data, name + ".metadata": meta},
                           page=lambda h, page=page: send(h, 200, page, "application/vnd.pypi.simple.v1+json")))
            wanted.append((project, name, data, meta))
        node = serve(marlith_bin, tmp_path, [a, b], "--proxy-upstream", up.base, "--allow-insecure-upstream",
                     "--exclude-newer", "", "--proxy-stream-threshold", "1MiB",
                     default_url=m1.info[0], endpoints={b: m2.info[0]})
        try:
            m2.pause()
            try:
                for project, name, data, meta in wanted:
                    assert get(node, f"/files/{project}/{name}") == (200, data), name
                    # A streamed fill stores the core metadata after the last byte went out.
                    key = f"packages/{project}/{name}.metadata"
                    assert wait_for(lambda: get_object(m1.info, a, key) == meta, 20), key

                def owed():
                    notes = repl_notes(m1.info, a)
                    return all(any(f"/{p}/{n}!" in k for k in notes) for p, n, _, _ in wanted)
                assert wait_for(owed, 20), repl_notes(m1.info, a)
            finally:
                m2.resume()
            assert wait_for(lambda: not repl_notes(m1.info, a), 60), repl_notes(m1.info, a)
            for project, name, data, meta in wanted:
                held = package_objects(m2.info, b, project)
                assert held.get(name) == data, (name, sorted(held))
                assert held.get(name + ".metadata") == meta, sorted(held)
                side = json.loads(held[name + ".meta.json"])
                assert side["sha256"] == sha256(data) and side["origin"] == "mirror", side
                assert json.loads(held[".origin"])["origin"] == "mirror", held[".origin"]
        finally:
            node.kill()
    finally:
        up.close()
        m1.stop()
        m2.stop()


def test_note_under_an_invalid_project_name_is_set_aside(marlith_bin, tmp_path):
    """A repair note whose project name no file can be stored under: the drain sets it aside
    once with a warning, the backlog gauge reads 0, and `buckets migrate` goes on; a good
    note beside it is still worked off."""
    m = own_moto_or_skip(tmp_path)
    try:
        a, b = s3_peer.new_bucket(m.info, "ra"), s3_peer.new_bucket(m.info, "rb")
        bad = f"_repl/s3---{b}/Not A Name/x-1.0.tar.gz!1"
        put_object(m.info, a, bad, b"")
        node = serve(marlith_bin, tmp_path, [a, b], default_url=m.info[0])
        try:
            f = next(f for f in build_project(tmp_path, "goodpkg", "1.0.0") if f.name.endswith(".whl"))
            assert twine(node, [f]).returncode == 0
            put_object(m.info, a, f"_repl/s3---{b}/goodpkg/{f.name}!2", b"")

            def backlog():
                status, text = get(node, "/metrics")
                assert status == 200
                return [l for l in text.decode().splitlines()
                        if l.startswith(f'marlith_replication_marker_backlog{{dest="s3://{b}"}}')]
            assert wait_for(lambda: not s3_peer.keys(m.info, a, "_repl/"), 20), s3_peer.keys(m.info, a, "_repl/")
            assert wait_for(lambda: backlog() and backlog()[0].split()[-1] in ("0", "0.0"), 20), backlog()
            assert get_object(m.info, b, f"packages/goodpkg/{f.name}") == f.read_bytes()
            warned = [l for l in node.log().splitlines() if "work off; set aside" in l]
            assert len(warned) == 1 and "Not A Name" in warned[0], warned
        finally:
            node.kill()
        env = {k: v for k, v in os.environ.items() if not k.startswith(("MARLITH_", "AWS_"))}
        env.update(HOME=str(tmp_path), **S3_ENV)
        r = subprocess.run([marlith_bin, "buckets", "migrate", "--buckets", f"s3://{a},s3://{b}",
                            "--s3-endpoint-url", m.info[0], "--s3-force-path-style"],
                           cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
    finally:
        m.stop()


def test_a_sidecar_cut_short_on_one_bucket_is_served_and_restored_from_the_other(marlith_bin, tmp_path):
    """The first bucket's copy of a wheel's sidecar is cut short while the second holds it
    whole: downloads of the wheel and its core metadata keep answering with the right
    bytes, and after a restart (the audit on boot rebuilds the project's views, removed
    here) pip still installs it and the cut copy holds the other bucket's bytes again."""
    with TwoMotoBuckets(tmp_path, ("ta", "tb")) as two:
        m1, m2, a, b = two.m1, two.m2, two.a, two.b
        files = build_project(tmp_path, "tornpkg", "1.0.0")
        wheel = next(f for f in files if f.name.endswith(".whl"))
        meta = f"packages/tornpkg/{wheel.name}.meta.json"
        node = two.serve(marlith_bin)
        try:
            r = twine(node, files)
            assert r.returncode == 0, r.stdout + r.stderr
            assert wait_for(lambda: get_object(m2.info, b, meta) is not None, 30)
            whole = get_object(m2.info, b, meta)
            assert get_object(m1.info, a, meta) == whole
            put_object(m1.info, a, meta, whole[:len(whole) // 2])
            for name, want in ((wheel.name, wheel.read_bytes()),
                               (wheel.name + ".metadata", get_object(m1.info, a, f"packages/tornpkg/{wheel.name}.metadata"))):
                status, body = get(node, f"/files/tornpkg/{name}")
                assert (status, body) == (200, want), (name, status, body[:200])
        finally:
            node.kill()
        for view in ("index.html", "index.json"):
            delete_object(m1.info, a, f"simple/tornpkg/{view}")
        node = two.serve(marlith_bin, log_name="serve2.log")
        try:
            assert wait_for(lambda: get_object(m1.info, a, meta) == whole, 30), get_object(m1.info, a, meta)
            assert wait_for(lambda: wheel.name in [f["filename"] for f in (project_files(node, "tornpkg") or {}).get("files", [])], 30)
            status, body = get(node, "/simple/tornpkg/")
            assert status == 200 and wheel.name.encode() in body
            target = tmp_path / "target"
            r = pip_install(node, "tornpkg==1.0.0", target=target)
            assert r.returncode == 0, r.stdout + r.stderr
        finally:
            node.kill()


def test_an_unreadable_project_status_on_one_bucket_is_restored_from_the_other(marlith_bin, tmp_path):
    """The first bucket's copy of a project's status document is cut short: uploads to the
    project are refused rather than taken and never listed, and the audit at the next start
    writes the other bucket's whole copy back, after which the project's page carries the
    status again and uploads are taken."""
    with TwoMotoBuckets(tmp_path, ("sa", "sb")) as two:
        m1, m2, a, b = two.m1, two.m2, two.a, two.b
        first = build_project(tmp_path, "statpkg", "1.0.0")
        later = build_project(tmp_path, "statpkg", "2.0.0")
        key = "packages/statpkg/.project-status.json"
        node = two.serve(marlith_bin)
        try:
            r = twine(node, first)
            assert r.returncode == 0, r.stdout + r.stderr
            status = json.dumps({"status": "deprecated", "reason": "use other"}).encode()
            assert admin_call(node, "POST", "/project/statpkg/status", status)[0] == 200
            assert wait_for(lambda: get_object(m2.info, b, key) is not None, 30)
            whole = get_object(m2.info, b, key)
            put_object(m1.info, a, key, whole[:len(whole) // 2])
            r = twine(node, later[:1])
            assert r.returncode != 0 and "cannot read the project's status" in r.stdout + r.stderr, r.stdout
        finally:
            node.kill()
        node = two.serve(marlith_bin, log_name="serve2.log")
        try:
            assert wait_for(lambda: get_object(m1.info, a, key) == whole, 30), get_object(m1.info, a, key)
            assert "audit: restored an unreadable project status from another bucket's whole copy" in node.log()
            assert wait_for(lambda: (project_files(node, "statpkg") or {}).get("project-status", {}).get("status")
                            == "deprecated", 30), project_files(node, "statpkg")
            r = twine(node, later)
            assert r.returncode == 0, r.stdout + r.stderr
        finally:
            node.kill()


def test_a_status_restored_from_a_bucket_still_owed_a_change_says_so(marlith_bin, tmp_path):
    """`archived` is set on both buckets, then `deprecated` while the second is paused (a
    repair note owes it the change), then the first bucket's copy is damaged. The audit at
    the next start can only restore the second bucket's older `archived`: it says so at
    ERROR and names the status to set again."""
    with TwoMotoBuckets(tmp_path, ("oa", "ob")) as two:
        m1, m2, a, b = two.m1, two.m2, two.a, two.b
        files = build_project(tmp_path, "owedpkg", "1.0.0")
        key = "packages/owedpkg/.project-status.json"
        node = two.serve(marlith_bin, "--fanout-grace-secs", "2")
        try:
            r = twine(node, files)
            assert r.returncode == 0, r.stdout + r.stderr
            archived = json.dumps({"status": "archived"}).encode()
            assert admin_call(node, "POST", "/project/owedpkg/status", archived)[0] == 200
            assert wait_for(lambda: b'"archived"' in (get_object(m2.info, b, key) or b""), 30)
            m2.pause()
            try:
                deprecated = json.dumps({"status": "deprecated", "reason": "use other"}).encode()
                assert admin_call(node, "POST", "/project/owedpkg/status", deprecated)[0] == 200
                assert any("/owedpkg/.project-status.json!" in n for n in repl_notes(m1.info, a))
            finally:
                node.kill()
                m2.resume()
        finally:
            node.kill()
        whole = get_object(m1.info, a, key)
        assert b'"deprecated"' in whole
        put_object(m1.info, a, key, whole[:len(whole) - 2])
        node = two.serve(marlith_bin, log_name="serve2.log")
        try:
            said = lambda: [l for l in node.log().splitlines() if "older than a change still owed" in l]
            assert wait_for(said, 30), node.log()[-3000:]
            line = said()[0]
            assert "ERROR" in line and "owedpkg" in line and "deprecated" in line and "archived" in line, line
            assert "restored an unreadable project status" not in node.log()
        finally:
            node.kill()


def test_a_torn_sidecar_whose_only_whole_copy_is_away_keeps_its_project_listed(marlith_bin, tmp_path):
    """Three buckets, writes on the first. A wheel's sidecar is torn on the first two
    while the third, the only one with a whole copy, refuses connections. The worker then
    has a change of the project to build: it cannot tell the file's row, so it keeps the
    views as they were rather than say that the file or its project does not exist. The
    page answers from them (never 404, in either format), and the download of the torn
    file answers 503 with Retry-After."""
    with TwoMotoBuckets(tmp_path, ("wa", "wc")) as two:
        m1, m2, a, c = two.m1, two.m2, two.a, two.b
        b = s3_peer.new_bucket(m1.info, "wb")
        first = next(f for f in build_project(tmp_path, "torn4", "1.0") if f.name.endswith(".whl"))
        meta = f"packages/torn4/{first.name}.meta.json"
        node = serve(marlith_bin, tmp_path, [a, b, c], default_url=m1.info[0], endpoints={c: m2.info[0]})
        try:
            r = twine(node, [first])
            assert r.returncode == 0, r.stdout + r.stderr
            assert wait_for(lambda: get_object(m2.info, c, meta) is not None and get_object(m1.info, b, meta), 30)
            whole = get_object(m1.info, a, meta)
            put_object(m1.info, a, meta, whole[:len(whole) // 2])
            put_object(m1.info, b, meta, b"\x00\xff" * 8)
            m2.stop()
            second = next(f for f in build_project(tmp_path / "next", "torn4", "1.1") if f.name.endswith(".whl"))
            r = twine(node, [second])
            assert r.returncode == 0, r.stdout + r.stderr
            said = "damaged sidecar"
            assert wait_for(lambda: "could not read another bucket's copy of a damaged sidecar" in node.log(), 30), \
                node.log()[-3000:]
            for accept in ("application/vnd.pypi.simple.v1+json", "text/html"):
                status, body = get(node, "/simple/torn4/", accept)
                assert status == 200 and first.name.encode() in body, (accept, status, body[:300])
            for name in (first.name, first.name + ".metadata"):
                try:
                    urllib.request.urlopen(urllib.request.Request(node.url(f"/files/torn4/{name}")), timeout=30)
                    raise AssertionError(f"{name} was served")
                except urllib.error.HTTPError as e:
                    assert e.code == 503 and e.headers.get("Retry-After"), (name, e.code, dict(e.headers))
            assert said in node.log()
        finally:
            node.kill()
