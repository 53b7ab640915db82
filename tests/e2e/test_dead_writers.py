"""Writers that died or were refused, against the real binary on a local data directory,
each followed by an upload that must be listed within a few ticks under the default
900-second intent grace: an intent a dead process of this host left, a refused status
change, and a node restarted after SIGKILL over its own unexpired lease."""
import base64
import hashlib
import json
import os
import subprocess
import time

import pytest

import crash_sweep
from support.nodes import Server
from support.waits import wait_for

UPLOADER = crash_sweep.UPLOADER
ADMIN = ("admin", "admin-pass")


def start(marlith_bin, root, data, *extra, name="serve.log"):
    spool = root / "spool"
    spool.mkdir(exist_ok=True)
    return Server(marlith_bin, root, "--spool-dir", str(spool), "--worker-interval-secs", "1",
                  "--uploader-user", UPLOADER[0], "--uploader-pass", UPLOADER[1],
                  "--admin-user", ADMIN[0], "--admin-pass", ADMIN[1], *extra,
                  data=data, log_path=root / name)


def post(server, project, version):
    return crash_sweep.request(server.port, *crash_sweep.upload_request(project, version))


def listed(server, project):
    status, body = crash_sweep.request(server.port, "GET", f"/simple/{project}/",
                                       headers={"Accept": crash_sweep.JSON_ACCEPT})
    if status != 200:
        return set()
    return {f["filename"] for f in json.loads(body)["files"]}


def wait_listed(server, project, version, secs=15):
    filename = crash_sweep.wheel_name(project, version)
    return wait_for(lambda: filename in listed(server, project), secs, 0.25)


def host_key():
    """The key the binary puts in its intent ids and lease holders for this host."""
    with open("/proc/sys/kernel/random/boot_id") as f:
        boot = f.readline().strip()
    return hashlib.sha256(f"{boot}/{os.readlink('/proc/self/ns/pid')}".encode()).hexdigest()[:16]


def ended_pid():
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


# A yank, a status change and a delete open their intents alike; an upload's is tagged.
@pytest.mark.parametrize("writer", ["yank, status change or delete", "upload"])
def test_an_intent_of_a_dead_process_of_this_host_holds_nothing_back(marlith_bin, tmp_path, writer):
    project = "dead-demo"
    data = tmp_path / "data"
    server = start(marlith_bin, tmp_path, data)
    try:
        assert post(server, project, "1.0")[0] == 200
        assert wait_listed(server, project, "1.0")
        tag = "-upload" if writer == "upload" else ""
        intent = f"{project}!{time.time_ns()}-{ended_pid()}-1-{'ab' * 16}-h{host_key()}{tag}.intent"
        (data / "_dirty" / intent).write_bytes(b"")
        assert post(server, project, "2.0")[0] == 200
        assert wait_listed(server, project, "2.0"), listed(server, project)
        if not tag:
            # Healed: consumed, and the project re-armed once.
            deadline = time.monotonic() + 10
            while (data / "_dirty" / intent).exists() and time.monotonic() < deadline:
                time.sleep(0.25)
            assert not (data / "_dirty" / intent).exists()
        # The intent of a live process still holds its project.
        live = f"{project}!{time.time_ns()}-{os.getpid()}-1-{'cd' * 16}-h{host_key()}.intent"
        (data / "_dirty" / live).write_bytes(b"")
        assert post(server, project, "3.0")[0] == 200
        assert not wait_listed(server, project, "3.0", 3)
    finally:
        server.kill()


def test_a_refused_status_change_holds_nothing_back(marlith_bin, tmp_path):
    project = "refused-demo"
    data = tmp_path / "data"
    server = start(marlith_bin, tmp_path, data)
    try:
        assert post(server, project, "1.0")[0] == 200
        # A directory where the status document goes: the write is refused.
        (data / "packages" / project / ".project-status.json").mkdir()
        status, body = crash_sweep.request(
            server.port, "POST", f"/project/{project}/status", b'{"status":"archived"}',
            headers={"Authorization": "Basic " + base64.b64encode(":".join(ADMIN).encode()).decode(),
                 "Content-Type": "application/json"})
        assert status is not None and status >= 500, (status, body)
        (data / "packages" / project / ".project-status.json").rmdir()
        intents = [p.name for p in (data / "_dirty").iterdir() if p.name.endswith(".intent")]
        assert all((data / "_dirty" / (n[:-len(".intent")] + ".commit")).exists() for n in intents), intents
        assert post(server, project, "2.0")[0] == 200
        assert wait_listed(server, project, "2.0"), listed(server, project)
    finally:
        server.kill()


def test_a_node_restarted_after_sigkill_takes_its_lease_back(marlith_bin, tmp_path):
    project = "restart-demo"
    data = tmp_path / "data"
    first = start(marlith_bin, tmp_path, data)
    try:
        assert post(first, project, "1.0")[0] == 200
        assert wait_listed(first, project, "1.0")
    finally:
        first.kill()  # SIGKILL: the lease stays stored with 30 s to run
    # The upload answers once the index lists it, within a wait shorter than the lease.
    again = start(marlith_bin, tmp_path, data, "--wait-on-upload", "--wait-on-upload-secs", "15",
                  name="again.log")
    try:
        assert post(again, project, "2.0") == (200, b"OK")
        assert crash_sweep.wheel_name(project, "2.0") in listed(again, project)
        assert "lease taken back from an ended process of this host" in again.log()
    finally:
        again.kill()


def test_an_upload_refused_at_its_sidecar_leaves_no_file(marlith_bin, tmp_path):
    """Inodes run out after the file's bytes: the upload answers an error, its file is
    taken back (no download, nothing for the worker to publish), and its retry lands."""
    mount = tmp_path / "small"
    mount.mkdir()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", str(mount)], capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip(f"skipped: cannot mount a tmpfs ({r.stderr.strip()})")
    project = "inode-demo"
    try:
        server = start(marlith_bin, tmp_path, mount / "data", "--lease-ttl-secs", "300")
        try:
            assert post(server, project, "1.0")[0] == 200
            assert wait_listed(server, project, "1.0")
            time.sleep(1)  # the rebuild's own writes settle
            st = os.statvfs(mount)
            # Room for the intent, the file and its metadata file; none for the sidecar.
            used = st.f_files - st.f_ffree
            subprocess.run(["mount", "-o", f"remount,nr_inodes={used + 3}", str(mount)], check=True)
            status, body = post(server, project, "1.1")
            assert status is not None and status >= 500, (status, body)
            subprocess.run(["mount", "-o", "remount,nr_inodes=100000", str(mount)], check=True)
            filename = crash_sweep.wheel_name(project, "1.1")
            assert not (mount / "data" / "packages" / project / filename).exists()
            assert crash_sweep.request(server.port, "GET", f"/files/{project}/{filename}")[0] == 404
            assert not wait_listed(server, project, "1.1", 3)
            assert post(server, project, "1.1")[0] == 200
            assert wait_listed(server, project, "1.1")
        finally:
            server.kill()
    finally:
        subprocess.run(["umount", str(mount)], check=False)
