"""Uploads that race, fail or die half-way, against the real binary on a local data
directory: identical uploads at once, other spellings of a stored file (also sent to two
nodes at once), and what a dead or refused writer leaves for the uploads that come after it."""
import concurrent.futures
import hashlib
import json
import os
import shutil
import subprocess
import time

import pytest

import crash_sweep
from support import clients
from support.clients import status_and_body
from support.nodes import Server, free_port, node_env, spawn, wait_listening
from support.waits import wait_for

UPLOADER = crash_sweep.UPLOADER
JSON_ACCEPT = crash_sweep.JSON_ACCEPT


def start(marlith_bin, root, data, *extra, name="serve.log"):
    spool = root / "spool"
    spool.mkdir(exist_ok=True)
    return Server(marlith_bin, root, "--spool-dir", str(spool), "--worker-interval-secs", "1",
                  "--uploader-user", UPLOADER[0], "--uploader-pass", UPLOADER[1], *extra,
                  data=data, log_path=root / name)


def stop(server):
    """A graceful stop, which hands the leader lease back for the next node."""
    server.stop()
    server.kill()


def curl_upload(server, path, filename, *fields):
    return status_and_body(clients.curl_upload(server, path, filename, UPLOADER, *fields))


def post(port, project, version):
    return crash_sweep.request(port, *crash_sweep.upload_request(project, version))


def listed(server, project):
    r = subprocess.run(["curl", "-sS", "-H", f"Accept: {JSON_ACCEPT}", "-w", "\n%{http_code}",
                        server.url(f"/simple/{project}/")], capture_output=True, text=True, timeout=30)
    body, _, status = r.stdout.rpartition("\n")
    if status != "200":
        return set()
    return {f["filename"] for f in json.loads(body)["files"]}


def wait_listed(server, project, filename, secs):
    return wait_for(lambda: filename in listed(server, project), secs, 0.25)


def sidecar(data, project, filename):
    path = data / "packages" / project / f"{filename}.meta.json"
    return json.loads(path.read_text()) if path.exists() else None


def test_identical_uploads_at_once_get_one_ok(marlith_bin, tmp_path):
    data = tmp_path / "data"
    server = start(marlith_bin, tmp_path, data)
    try:
        filename, wheel = crash_sweep.wheel_bytes("race-demo", "1.0")
        path = tmp_path / filename
        path.write_bytes(wheel)
        with concurrent.futures.ThreadPoolExecutor(12) as pool:
            answers = list(pool.map(lambda _: curl_upload(server, path, filename, "name=race-demo"), range(12)))
        statuses = sorted(s for s, _ in answers)
        assert statuses == ["200"] + ["409"] * 11, answers
        assert {b for s, b in answers if s == "409"} == {f"File already exists: {filename}"}
        answered = sidecar(data, "race-demo", filename)
        assert answered and "upload-epoch-ms" in answered
        assert curl_upload(server, path, filename, "name=race-demo") == ("409", f"File already exists: {filename}")
        assert sidecar(data, "race-demo", filename) == answered, "an answered upload's sidecar is never rewritten"
    finally:
        server.kill()


def test_other_spellings_of_a_stored_file_are_refused(marlith_bin, tmp_path):
    data = tmp_path / "data"
    server = start(marlith_bin, tmp_path, data)
    try:
        _, wheel = crash_sweep.wheel_bytes("foo-bar", "1.0")
        path = tmp_path / "w.whl"
        path.write_bytes(wheel)
        first = "Foo_Bar-1.0-py3-none-any.whl"
        assert curl_upload(server, path, first, "name=foo-bar") == ("200", "OK")
        for twin in ("FOO_BAR-1.0-py3-none-any.whl", "foo__bar-1.0-py3-none-any.whl"):
            assert curl_upload(server, path, twin, "name=foo-bar") == ("409", f"File already exists: {first}"), twin
        stored = sorted(p.name for p in (data / "packages" / "foo-bar").iterdir() if p.name.endswith(".whl"))
        assert stored == [first]
        assert wait_listed(server, "foo-bar", first, 10)
        assert listed(server, "foo-bar") == {first}
    finally:
        server.kill()


def test_two_spellings_at_once_on_two_nodes_are_answered_truthfully(marlith_bin, tmp_path):
    # Two nodes over one directory, each sent another spelling of one file at the same
    # moment: each may see the other's bytes and step back. A 409 must name a file that is
    # stored; a rival that was itself still unfinished gets a 503 to send again.
    data = tmp_path / "data"
    nodes = []
    try:
        for name in ("a", "b"):
            (tmp_path / name).mkdir()
            nodes.append(start(marlith_bin, tmp_path / name, data))
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            for i in range(20):
                version = f"1.{i}"
                _, wheel = crash_sweep.wheel_bytes("foo-bar", version)
                path = tmp_path / f"w{i}.whl"
                path.write_bytes(wheel)
                names = [f"Foo_Bar-{version}-py3-none-any.whl", f"foo_bar-{version}-py3-none-any.whl"]
                answers = list(pool.map(lambda n: curl_upload(n[0], path, n[1], "name=foo-bar", f"version={version}"),
                                        zip(nodes, names)))
                stored = [n for n in names if sidecar(data, "foo-bar", n)]
                assert len(stored) <= 1, (answers, stored)
                for name, (status, body) in zip(names, answers):
                    if status == "200":
                        assert stored == [name], (answers, stored)
                    elif status == "409":
                        assert body.startswith("File already exists: "), answers
                        assert body.removeprefix("File already exists: ") in stored, (answers, stored)
                    else:
                        assert status == "503" and "sending the same request again is safe" in body, answers
    finally:
        for node in nodes:
            node.kill()


def faulty_node(marlith_bin, root, data, budget):
    """`serve` that aborts before its write number budget+1; its worker ticks once at
    start and then only when an upload wakes it, so the writes come in a fixed order."""
    env = node_env(root, MARLITH_FAULT_ABORT_AFTER_WRITES=str(budget))
    (root / "spool").mkdir(exist_ok=True)
    port = free_port()
    log = open(root / "faulty.log", "w")
    proc = spawn(marlith_bin, "serve", "--data-dir", str(data), "--bind-addr", f"127.0.0.1:{port}",
                 "--spool-dir", str(root / "spool"), "--worker-interval-secs", "3600", "--lease-ttl-secs", "6",
                 "--uploader-user", UPLOADER[0], "--uploader-pass", UPLOADER[1], cwd=root, env=env, stderr=log)
    return proc, port, log


def abort_at(marlith_bin, root, seed, budget, project, version):
    """One run of a copy of `seed` under the write budget: the upload's status (None when
    the node died first) and the first write it aborted before."""
    data = root / "data"
    shutil.copytree(seed, data)
    proc, port, log = faulty_node(marlith_bin, root, data, budget)
    status = None
    try:
        if wait_listening(proc, port, interval=0.02):
            time.sleep(1)  # the worker's first tick
            if proc.poll() is None:
                status, _ = post(port, project, version)
        if status != 200:
            proc.wait(timeout=20)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        log.close()
    aborted = [line.split("aborting before ", 1)[1].strip()
               for line in (root / "faulty.log").read_text(errors="replace").splitlines()
               if "fault injection: aborting before " in line]
    return status, aborted[0] if aborted else None


def killed_at_sidecar(marlith_bin, tmp_path, seed, project, version):
    """A copy of `seed` in which a writer of `project` `version` died after storing the
    file's bytes and before its sidecar (the intent it opened left unpaired)."""
    filename = crash_sweep.wheel_name(project, version)
    # A lease renewal may fall among the upload's writes: a search that steps over the
    # sidecar starts again.
    for attempt in range(3):
        for budget in range(crash_sweep.MAX_ABORT_POINTS):
            root = tmp_path / f"abort-{attempt}-{budget}"
            root.mkdir()
            status, aborted = abort_at(marlith_bin, root, seed, budget, project, version)
            if aborted and aborted.endswith(f"packages/{project}/{filename}.meta.json"):
                return root / "data", filename
            shutil.rmtree(root)
            if status == 200:
                break
    pytest.fail("no abort point fell between the artifact and its sidecar")


def refused_for_full_disk(marlith_bin, tmp_path, seed, project):
    """`seed` copied onto a small file system (the spool elsewhere), where an upload too
    large for the room left is refused."""
    mount = tmp_path / "small"
    mount.mkdir()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", str(mount)], capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip(f"skipped: cannot mount a tmpfs ({r.stderr.strip()})")
    shutil.copytree(seed, mount / "data")
    root = tmp_path / "full"
    root.mkdir()
    server = start(marlith_bin, root, mount / "data")
    try:
        big = root / f"{project.replace('-', '_')}-9.0.tar.gz"
        big.write_bytes(os.urandom(8 * 1024 * 1024))
        status, body = curl_upload(server, big, big.name, f"name={project}")
        assert status == "503" and "Failed to store file: the store is full" in body, (status, body)
    finally:
        stop(server)
    return mount / "data", None


def seeded(marlith_bin, root, project):
    """A data directory holding one acknowledged upload of `project`."""
    seed = root / "seed"
    server = start(marlith_bin, root, seed)
    try:
        assert post(server.port, project, "1.0")[0] == 200
    finally:
        stop(server)
    return seed


# A writer that died or was refused, and the upload that comes after it.
@pytest.mark.parametrize("failure", ["killed between intent and commit", "refused for a full disk"])
def test_a_later_upload_is_listed_whatever_an_earlier_writer_left(marlith_bin, tmp_path, failure):
    project = "left-demo"
    seed = seeded(marlith_bin, tmp_path, project)
    mounted = None
    if failure == "killed between intent and commit":
        data, dead = killed_at_sidecar(marlith_bin, tmp_path, seed, project, "1.1")
    else:
        data, dead = refused_for_full_disk(marlith_bin, tmp_path, seed, project)
        mounted = data.parent
    try:
        intents = [p.name for p in (data / "_dirty").iterdir() if p.name.endswith(".intent")]
        paired = [n for n in intents if (data / "_dirty" / (n[:-len(".intent")] + ".commit")).exists()]
        if failure == "refused for a full disk":
            assert intents == paired, "a refused upload closes its own intent"
        root = tmp_path / "after"
        root.mkdir()
        after = start(marlith_bin, root, data)  # the default grace: 900 s
        try:
            # Each later upload on its own, the first meeting the node's start-up passes too.
            for version in ("2.0", "3.0"):
                assert post(after.port, project, version)[0] == 200
                later = crash_sweep.wheel_name(project, version)
                assert wait_listed(after, project, later, 15), f"{later} not listed: {listed(after, project)}"
            if dead:
                # The dead writer's file is never shown half-written, and its retry completes it.
                assert dead not in listed(after, project)
                assert sidecar(data, project, dead) is None
                assert post(after.port, project, "1.1")[0] == 200
                assert wait_listed(after, project, dead, 15)
        finally:
            after.kill()
    finally:
        if mounted:
            subprocess.run(["umount", str(mounted)], check=False)


def test_a_failed_upload_backfilled_since_is_completed_by_its_retry(marlith_bin, tmp_path):
    project = "back-demo"
    seed = seeded(marlith_bin, tmp_path, project)
    data, dead = killed_at_sidecar(marlith_bin, tmp_path, seed, project, "1.1")
    root = tmp_path / "after"
    root.mkdir()
    # The shortest grace: the dead writer's file is backfilled and listed first.
    after = start(marlith_bin, root, data, "--intent-grace-secs", "3")
    try:
        assert wait_listed(after, project, dead, 20), listed(after, project)
        backfilled = sidecar(data, project, dead)
        assert backfilled and "upload-epoch-ms" not in backfilled
        assert post(after.port, project, "1.1") == (200, b"OK")
        completed = sidecar(data, project, dead)
        assert "upload-epoch-ms" in completed, completed
        assert post(after.port, project, "1.1") == (409, f"File already exists: {dead}".encode())
        assert sidecar(data, project, dead) == completed
    finally:
        after.kill()


def test_a_full_spool_answers_503_and_keeps_nothing(marlith_bin, tmp_path):
    """The spool on a small file system of its own: an upload too large for it is told
    503, the answer a full data directory gets, and leaves neither spool file nor intent."""
    spool = tmp_path / "spool"
    spool.mkdir()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", str(spool)], capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip(f"skipped: cannot mount a tmpfs ({r.stderr.strip()})")
    try:
        data = tmp_path / "data"
        server = start(marlith_bin, tmp_path, data)
        try:
            big = tmp_path / "spool_demo-9.0.tar.gz"
            big.write_bytes(os.urandom(8 * 1024 * 1024))
            status, body = curl_upload(server, big, big.name, "name=spool-demo")
            assert status == "503" and "No space left on device" in body, (status, body)
            assert list(spool.iterdir()) == []
            assert post(server.port, "spool-demo", "1.0")[0] == 200
            intents = [p.name for p in (data / "_dirty").iterdir() if p.name.endswith(".intent")]
            assert all((data / "_dirty" / (n[:-len(".intent")] + ".commit")).exists() for n in intents), intents
        finally:
            stop(server)
    finally:
        subprocess.run(["umount", str(spool)], check=False)
