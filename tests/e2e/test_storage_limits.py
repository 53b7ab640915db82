"""The real binary at the edges of its storage and settings: names a directory cannot hold,
leftovers of killed writes, change markers under no project's name, settings that cannot
work, and an interrupted `sync`."""
import base64
import json
import os
import signal
import subprocess
import time
import urllib.error
import urllib.request

import pytest

from support import clients
from support.clients import ADMIN, UP, project_files, status_and_body, twine
from support.dists import build_project
from support.nodes import CREDS, Server, marlith_env, spawn
from support.waits import wait_for

NAME_MAX = 255


def curl_upload(server, path, filename, name):
    fields = (":action=file_upload", f"name={name}")
    code, body = status_and_body(clients.curl_upload(server, path, filename, UP, before=fields, timeout=60))
    return int(code), body


def admin_get(server, path):
    req = urllib.request.Request(server.url(path))
    req.add_header("Authorization", "Basic " + base64.b64encode(f"{ADMIN[0]}:{ADMIN[1]}".encode()).decode())
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


def sdist_name(project, length):
    """An sdist file name of exactly `length` bytes for `project`: its version padded with zeros."""
    return f"{project}-1.0.{'0' * (length - len(project) - len('-1.0..tar.gz'))}.tar.gz"


def listed(server, project):
    return sorted(f["filename"] for f in (project_files(server, project) or {}).get("files", []))


# Name lengths on a local directory: the longest that fit with every suffix the
# backend writes are stored and listed; one byte more is refused before anything is
# written, naming the limit; nothing is left behind and the project is never stuck.
def test_names_too_long_for_the_directory(marlith_bin, tmp_path):
    if os.pathconf(tmp_path, "PC_NAME_MAX") != NAME_MAX:
        pytest.skip("skipped: the test directory does not keep 255-byte names")
    server = Server(marlith_bin, tmp_path, *CREDS, log_path=tmp_path / "serve.log")
    try:
        payload = tmp_path / "payload"
        payload.write_bytes(b"not really an sdist")
        long_project = "p" * 137
        cases = [
            # (project, file name length, status, text in the answer)
            ("lim", 236, 200, "OK"),
            ("lim", 237, 400, "Invalid filename: file name too long: 237 bytes, at most 236 on this storage"),
            ("lim", 256, 400, "Invalid filename: file name too long: 256 bytes, at most 236 on this storage"),
            (long_project, len(long_project) + 13, 200, "OK"),
            ("q" * 138, 170, 400, "Invalid package name: project name too long: 138 bytes, at most 137 on this storage"),
            ("r" * 256, 20, 400, "Invalid package name: project name too long: 256 bytes, at most 137 on this storage"),
        ]
        for project, length, status, text in cases:
            # The longest project name leaves no room in a file name: its sdist is named apart.
            filename = sdist_name(project if len(project) < 200 else "r", length)
            assert len(filename) == length
            for attempt in range(1 if status == 200 else 2):  # a refusal again on retry, never a 409
                code, body = curl_upload(server, payload, filename, project)
                assert (code, text in body) == (status, True), (project[:8], length, attempt, body)
            pkg_dir = server.data / "packages" / project
            if status == 400 and len(project) <= NAME_MAX:
                assert not pkg_dir.exists() or not any(p.name.startswith(filename) for p in pkg_dir.iterdir())
        # The status routes hold the project-name limit as the upload does: refused before
        # anything is written, naming the limit, not a write error naming the data directory.
        status_cases = [
            (long_project, "POST", 200, ""),
            ("q" * 138, "POST", 400, "Invalid package name: project name too long: 138 bytes, at most 137 on this storage"),
            ("r" * 256, "POST", 400, "Invalid package name: project name too long: 256 bytes, at most 137 on this storage"),
            ("r" * 256, "DELETE", 400, "Invalid package name: project name too long: 256 bytes, at most 137 on this storage"),
        ]
        for project, method, status, text in status_cases:
            code, body = clients.admin_call(server, method, f"/project/{project}/status", b'{"status":"archived"}')
            assert (code, text in body.decode()) == (status, True), (project[:8], method, body)
            assert str(server.data) not in body.decode()
            if len(project) <= NAME_MAX:
                stored = (server.data / "packages" / project / ".project-status.json").exists()
                assert stored == (status == 200), (project[:8], method)
        assert wait_for(lambda: listed(server, "lim") == [sdist_name("lim", 236)], 10)
        assert wait_for(lambda: listed(server, long_project) == [sdist_name(long_project, 150)], 10)
        # The project keeps publishing: a real upload after the refusals is listed.
        dists = build_project(tmp_path, "lim", "2.0")
        up = twine(server, dists)
        assert up.returncode == 0, up.stdout + up.stderr
        assert wait_for(lambda: len(listed(server, "lim")) == 1 + len(dists), 10), listed(server, "lim")
        # twine shows the reason phrase without --verbose: the limit comes first, so it survives the cut.
        long_dists = build_project(tmp_path / "long", "q" * 138, "1.0")
        refused = twine(server, long_dists[:1])
        assert refused.returncode != 0
        shown = " ".join((refused.stdout + refused.stderr).split())
        assert ("HTTPError: 400 Bad Request from " in shown and
                "project name too long: 138 bytes, at most 137 on this storage" in shown), shown
        # A name no directory can hold is simply not there: unclaimed, with no files.
        status, headers, body = admin_get(server, "/sync/local-index/" + "s" * 256)
        assert (status, body, headers.get("x-marlith-origin")) == (200, b'{"files":[]}', "unclaimed")
        assert [p for p in server.data.rglob(".tmp-*") if p.name != ".tmp-lock"] == []
        assert "rebuild failed" not in server.log()
    finally:
        server.kill()


# What an older binary left: an artifact whose sidecar could never be written. The
# worker cannot complete it, leaves it out with a warning and publishes the rest.
def test_a_file_the_worker_cannot_complete_does_not_stop_its_project(marlith_bin, tmp_path):
    if os.pathconf(tmp_path, "PC_NAME_MAX") != NAME_MAX:
        pytest.skip("skipped: the test directory does not keep 255-byte names")
    data = tmp_path / "data"
    stuck = data / "packages" / "stuck" / sdist_name("stuck", 250)
    stuck.parent.mkdir(parents=True)
    stuck.write_bytes(b"an artifact without its sidecar")
    old = time.time() - 3600
    os.utime(stuck, (old, old))
    (data / "_dirty").mkdir()
    (data / "_dirty" / "stuck!1-1-1-0123456789abcdef0123456789abcdef.commit").write_bytes(b"")
    server = Server(marlith_bin, tmp_path, *CREDS, "--intent-grace-secs", "3", log_path=tmp_path / "serve.log")
    try:
        dists = build_project(tmp_path, "stuck", "1.0")
        up = twine(server, dists)
        assert up.returncode == 0, up.stdout + up.stderr
        assert wait_for(lambda: listed(server, "stuck") == sorted(d.name for d in dists), 15), server.log()
        assert "file cannot be read; left out of the index" in server.log()
        assert wait_for(lambda: not list((data / "_dirty").iterdir()), 10), list((data / "_dirty").iterdir())
    finally:
        server.kill()


# Leftovers of killed writes go with the audit once they are older than the intent grace.
def test_the_audit_removes_old_temporary_leftovers(marlith_bin, tmp_path):
    data = tmp_path / "data"
    pkg = data / "packages" / "demo"
    pkg.mkdir(parents=True)
    old = pkg / f".tmp-{time.time_ns() - 60 * 10**9}-4242-7-demo-1.0.tar.gz"
    young = pkg / f".tmp-{time.time_ns()}-4242-8-demo-1.0.tar.gz"
    for f in (old, young):
        f.write_bytes(b"half a write")
    then = time.time() - 60
    os.utime(old, (then, then))
    server = Server(marlith_bin, tmp_path, *CREDS, "--intent-grace-secs", "10", log_path=tmp_path / "serve.log")
    try:
        assert wait_for(lambda: not old.exists(), 15), server.log()
        assert young.exists()
        assert "dropped temporary leftovers of crashed writes" in server.log()
    finally:
        server.kill()


# Markers under names no project can have are set aside once, with a warning, not retried.
def test_markers_naming_no_project_are_set_aside_once(marlith_bin, tmp_path):
    dirty = tmp_path / "data" / "_dirty"
    dirty.mkdir(parents=True)
    names = ["UPPER!abc.commit", "!abc.commit", "caf\u00e9!abc.commit"]
    for n in names:
        (dirty / n).write_bytes(b"")
    server = Server(marlith_bin, tmp_path, *CREDS, log_path=tmp_path / "serve.log")
    try:
        assert wait_for(lambda: not list(dirty.iterdir()), 10), list(dirty.iterdir())
        time.sleep(2)  # two more ticks: nothing is retried
        log = server.log()
        assert log.count("change markers name no valid project; set aside") == len(names), log
        # Each names the store it was found on.
        set_aside = [l for l in log.splitlines() if "change markers name no valid project; set aside" in l]
        assert all("bucket=" in l for l in set_aside), set_aside
        assert "rebuild failed" not in log
    finally:
        server.kill()


@pytest.mark.parametrize("extra,message", [
    (["--spool-dir", "{tmp}/no-such-dir"], "--spool-dir {tmp}/no-such-dir does not exist"),
    (["--spool-dir", "{tmp}/a-file"], "--spool-dir {tmp}/a-file is not a directory"),
    (["--bucket-leave-failures", "0"], "bucket leave threshold must be greater than zero"),
])
def test_settings_that_cannot_work_refuse_to_start(marlith_bin, tmp_path, extra, message):
    (tmp_path / "a-file").write_text("x")
    env = marlith_env(tmp_path)
    args = [a.format(tmp=tmp_path) for a in extra]
    r = subprocess.run([marlith_bin, "serve", "--data-dir", str(tmp_path / "data"), "--bind-addr", "127.0.0.1:0",
                        *args], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=30)
    assert r.returncode != 0
    assert message.format(tmp=tmp_path) in r.stderr, r.stderr


# Stored artifacts are created like every other stored file (the umask's mode), not with
# the spool's private 0600.
def test_artifacts_follow_the_umask_like_their_sidecars(marlith_bin, tmp_path):
    spool = tmp_path / "spool"
    spool.mkdir()
    server = Server(marlith_bin, tmp_path, *CREDS, "--spool-dir", str(spool))
    try:
        dists = build_project(tmp_path, "modes", "1.0")
        up = twine(server, dists)
        assert up.returncode == 0, up.stdout + up.stderr
        mask = os.umask(0)
        os.umask(mask)
        for d in dists:
            stored = server.data / "packages" / "modes" / d.name
            assert stored.stat().st_mode & 0o777 == 0o644 & ~mask, oct(stored.stat().st_mode)
            sidecar = stored.with_name(d.name + ".meta.json")
            assert sidecar.stat().st_mode & 0o777 == stored.stat().st_mode & 0o777
        assert list(spool.iterdir()) == []
    finally:
        server.kill()


# Ctrl-C during a download takes the partial spool file with it.
def test_an_interrupted_sync_removes_its_partial_spool(marlith_bin, tmp_path):
    from scripted_upstream import Project, Upstream, stall
    source = Upstream()
    source.add(Project("slow", files={"slow-1.0.tar.gz": b"x" * 600_000}, file_answer=stall))
    (tmp_path / "b").mkdir()
    b = Server(marlith_bin, tmp_path / "b", "--admin-user", ADMIN[0], "--admin-pass", ADMIN[1])
    spool = tmp_path / "sync-spool"
    spool.mkdir()
    env = marlith_env(tmp_path)
    proc = spawn(marlith_bin, "sync", "--from", source.base, "--to", b.url(""), "--admin-user", ADMIN[0], "--admin-pass",
                 ADMIN[1], "--include-package", "slow", "--exclude-newer", "", "--no-progress", "--spool-dir", str(spool),
                 cwd=tmp_path, env=env, stdout=subprocess.PIPE, text=True)
    try:
        assert wait_for(lambda: any(p.stat().st_size > 0 for p in spool.iterdir()), 20), proc.poll()
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=20)
        assert proc.returncode == 128 + signal.SIGINT, err
        assert list(spool.iterdir()) == [], err
        assert "interrupted; partial downloads removed" in err
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
        b.kill()
        source.close()
