"""The audit on a real server and `rebuild-index` on a real data directory: what crashes
and out-of-band edits leave is repaired, nothing else changes."""
import hashlib
import json
import os
import pathlib
import shutil
import subprocess
import time

import pytest

from support.clients import twine
from support.dists import build_project
from support.nodes import Server, free_port, node_env, spawn, wait_listening
from support.waits import wait_for, wait_for_log

UPLOADER = ("up", "up-pass")
ADMIN = ("admin", "admin-pass")
OLD = time.time() - 3600  # past the orphan gate


@pytest.fixture(scope="module")
def dists(tmp_path_factory):
    root = tmp_path_factory.mktemp("projects")
    build_project(root, "audit-alpha", "1.0", out=root / "dist")
    build_project(root, "audit-beta", "1.0", out=root / "dist")
    build_project(root, "audit-beta", "2.0", out=root / "dist")
    return sorted((root / "dist").iterdir())


def start(marlith_bin, tmp_path, data, log_name):
    return Server(marlith_bin, tmp_path, "--reconcile-interval-secs", "1", "--intent-grace-secs", "3",
                  "--uploader-user", UPLOADER[0], "--uploader-pass", UPLOADER[1],
                  "--admin-user", ADMIN[0], "--admin-pass", ADMIN[1],
                  data=data, log_path=tmp_path / log_name)


def upload(server, files):
    r = twine(server, files, UPLOADER)
    assert r.returncode == 0, r.stdout + r.stderr


def tree(data):
    """Every stored file with its digest, control documents left out."""
    out = {}
    for p in data.rglob("*"):
        rel = str(p.relative_to(data))
        # The chain's own links are checked in test_verify_chain.
        if p.is_file() and not rel.startswith(("_state/", "_leader/", "_dirty/", "_counters/", "_transparency/")):
            out[rel] = hashlib.sha256(p.read_bytes()).hexdigest()
    return out


def stop(server):
    code, _, _ = server.stop()
    assert code == 0, server.log()[-4000:]


def populated(marlith_bin, tmp_path, dists):
    data = tmp_path / "data"
    server = start(marlith_bin, tmp_path, data, "first.log")
    try:
        upload(server, dists)
        wait_for_log(server, "reconcile: sweep complete", 2)
    finally:
        stop(server)
    return data


def delete_once(marlith_bin, tmp_path, data, budget, project, filename):
    """Serves `data` with a write budget and asks for one admin delete. Answers how far
    it got: 0 died before listening, 1 died before the tombstone, 2 died on the write
    right after it (the artifact's delete), 3 got further."""
    env = node_env(tmp_path, MARLITH_FAULT_ABORT_AFTER_WRITES=str(budget))
    port = free_port()
    proc = spawn(marlith_bin, "serve", "--data-dir", str(data), "--bind-addr", f"127.0.0.1:{port}",
                 "--audit-on-boot", "false", "--admin-user", ADMIN[0], "--admin-pass", ADMIN[1],
                 # The lease a crashed holder leaves lapses soon, so the restart leads at once.
                 "--lease-ttl-secs", "2", cwd=tmp_path, env=env, text=True)
    try:
        if not wait_listening(proc, port):
            return 0
        r = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-X", "DELETE", "-u",
                            ":".join(ADMIN), f"http://127.0.0.1:{port}/files/{project}/{filename}"],
                           capture_output=True, text=True, timeout=20)
        if r.stdout == "204":
            return 3
        err = proc.communicate(timeout=20)[1]
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    if f"fault injection: aborting before delete_keys packages/{project}/{filename}\n" in err:
        return 2
    tomb = data / "packages" / project / f"{filename}.tombstone"
    return 3 if tomb.exists() else 1


def abort_delete_after_tombstone(marlith_bin, tmp_path, data, project, filename):
    """Finds the write budget at which the delete of `filename` dies right after its
    tombstone (background writes shift it from run to run), each try on a copy of
    `data`; the copy that died there replaces `data`."""
    lo, hi = 0, 512
    for attempt in range(16):
        n = (lo + hi) // 2
        copy = tmp_path / f"abort-{attempt}"
        shutil.copytree(data, copy, symlinks=True)
        stage = delete_once(marlith_bin, tmp_path, copy, n, project, filename)
        if stage == 2:
            shutil.rmtree(data)
            copy.rename(data)
            return
        shutil.rmtree(copy)
        if stage < 2:
            lo = n + 1
        else:
            hi = n
        if lo >= hi:
            lo, hi = max(0, lo - 8), lo + 8  # moved by a background write: look again around it
    pytest.fail("no write budget ended the delete right after its tombstone")


def test_restart_repairs_crash_leftovers(marlith_bin, tmp_path, dists):
    data = populated(marlith_bin, tmp_path, dists)
    before = tree(data)
    alpha, beta = data / "packages" / "audit-alpha", data / "packages" / "audit-beta"
    wheel = next(p.name for p in alpha.iterdir() if p.name.endswith(".whl"))
    beta_old = next(p.name for p in beta.iterdir() if p.name.startswith("audit_beta-1.0") and p.name.endswith(".whl"))

    # A delete that died after its tombstone: the file stays, and so does its open intent.
    abort_delete_after_tombstone(marlith_bin, tmp_path, data, "audit-beta", beta_old)
    assert (beta / beta_old).exists() and (beta / f"{beta_old}.tombstone").exists()
    intents = list((data / "_dirty").glob("audit-beta!*.intent"))
    assert len(intents) == 1, intents
    intent = intents[0]
    # The damage a careless operator leaves.
    for view in ("index.html", "index.json"):
        (data / "simple" / "audit-alpha" / view).unlink()
    for orphan in ("audit_alpha-0.9.tar.gz.meta.json", "audit_alpha-0.9.tar.gz.metadata"):
        (alpha / orphan).write_text("{}")
        os.utime(alpha / orphan, (OLD, OLD))
    (alpha / "audit_alpha-0.8.tar.gz.meta.json").write_text("{}")  # young: held back
    tmp = alpha / f".tmp-{time.time_ns()}-4242-7-{wheel}"
    tmp.write_bytes(b"half a write")
    os.utime(tmp, (OLD, OLD))
    beta_sdist = next(p.name for p in beta.iterdir() if p.name.endswith("-2.0.tar.gz"))
    (beta / f"{beta_sdist}.meta.json").unlink()

    server = start(marlith_bin, tmp_path, data, "second.log")
    try:
        wait_for_log(server, "reconcile: sweep complete")
        after = tree(data)
        changed = {k for k in set(before) | set(after) if before.get(k) != after.get(k)}
        beta_views = {"simple/audit-beta/index.html", "simple/audit-beta/index.json"}
        assert changed == {
            f"packages/audit-beta/{beta_old}",
            f"packages/audit-beta/{beta_old}.meta.json",
            f"packages/audit-beta/{beta_old}.metadata",
            f"packages/audit-beta/{beta_old}.tombstone",
            f"packages/audit-beta/{beta_sdist}.meta.json",  # backfilled from the file
            "packages/audit-alpha/audit_alpha-0.8.tar.gz.meta.json",
        } | beta_views, sorted(changed)
        assert f"packages/audit-beta/{beta_sdist}.meta.json" in after
        assert "packages/audit-alpha/audit_alpha-0.8.tar.gz.meta.json" in after
        assert not tmp.exists()
        deadline = time.monotonic() + 20  # the dead delete's intent is healed, not left to block
        while intent.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        assert not intent.exists()
        # The restored views are the ones the upload left.
        for view in ("index.html", "index.json"):
            assert after[f"simple/audit-alpha/{view}"] == before[f"simple/audit-alpha/{view}"]
        # Files download byte-identical and an installer still installs.
        import urllib.request
        artifacts = [k for k in after if k.startswith("packages/") and k.endswith((".whl", ".tar.gz"))]
        assert len(artifacts) == len(dists) - 1
        for key in artifacts:
            _, project, name = key.split("/")
            with urllib.request.urlopen(server.url(f"/files/{project}/{name}")) as r:
                assert hashlib.sha256(r.read()).hexdigest() == before[key], key
        target = tmp_path / "site"
        r = subprocess.run(["/usr/bin/python3", "-m", "pip", "install", "--no-deps", "--no-cache-dir", "--target",
                            str(target), "--index-url", server.url("/simple/"), "audit-beta"],
                           capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, r.stdout + r.stderr
        assert (target / "audit_beta" / "__init__.py").read_text() == "VERSION = '2.0'\n"
    finally:
        stop(server)


def rebuild(marlith_bin, tmp_path, data, config=None):
    args = [marlith_bin]
    if config:
        args += ["--config", str(config)]
    env = {k: v for k, v in os.environ.items() if not k.startswith("MARLITH_")}
    r = subprocess.run([*args, "rebuild-index", "--data-dir", str(data)], capture_output=True, text=True,
                       cwd=tmp_path, env=env, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    return r


def snapshot(data, *prefixes):
    return {str(p.relative_to(data)): (p.stat().st_mtime_ns, p.read_bytes())
            for prefix in prefixes for p in (data / prefix).rglob("*") if p.is_file()}


def test_rebuild_index_restores_views_and_records_the_denylist(marlith_bin, tmp_path, dists):
    data = populated(marlith_bin, tmp_path, dists)
    views = {p: p.read_bytes() for p in (data / "simple").rglob("*") if p.is_file()}
    for p in (data / "simple" / "audit-alpha").iterdir():
        p.unlink()
    rebuild(marlith_bin, tmp_path, data)
    assert {p: p.read_bytes() for p in (data / "simple").rglob("*") if p.is_file()} == views

    first = snapshot(data, "simple", "packages")
    rebuild(marlith_bin, tmp_path, data)
    assert snapshot(data, "simple", "packages") == first

    # With a configured list and no stamp yet, the views leave those files out and the
    # stamp records exactly the list.
    (data / "_state" / "enforced-excludes.json").unlink(missing_ok=True)
    config = tmp_path / "marlith.toml"
    config.write_text('[mirror]\nexclude-packages = ["audit-alpha", "audit-beta<2.0", "audit-beta==0.9"]\n')
    rebuild(marlith_bin, tmp_path, data, config)
    assert (data / "_state" / "enforced-excludes.json").read_text() == \
        '{"audit-alpha":["*"],"audit-beta":["<2.0","==0.9"]}'
    assert not (data / "simple" / "audit-alpha" / "index.json").exists()
    beta = (data / "simple" / "audit-beta" / "index.json").read_text()
    assert "audit_beta-2.0" in beta and "audit_beta-1.0" not in beta

    # A stamp entry that is no specifier stops the command before any view moves, and the
    # message quotes the entry, so a star with a blank beside it is visible as such.
    views = snapshot(data, "simple")
    for entry, quoted in ((" *", r'" *"'), ('=>1"', r'"=>1\""')):
        stamp = json.dumps({"audit-alpha": ["*"], "audit-beta": [entry]}, separators=(",", ":")).encode()
        (data / "_state" / "enforced-excludes.json").write_bytes(stamp)
        env = {k: v for k, v in os.environ.items() if not k.startswith("MARLITH_")}
        r = subprocess.run([marlith_bin, "rebuild-index", "--data-dir", str(data)], capture_output=True, text=True,
                           cwd=tmp_path, env=env, timeout=120)
        assert r.returncode == 1, r.stdout + r.stderr
        assert f"Error: enforced-denylist stamp: unparsable specifier {quoted} for audit-beta\n" in r.stderr, r.stderr
        assert (data / "_state" / "enforced-excludes.json").read_bytes() == stamp
        assert snapshot(data, "simple") == views


def test_audit_reports_the_stored_versions_advisories_affect(marlith_bin, tmp_path):
    from test_advisories import SNAPSHOT, export_zip, seed
    data = tmp_path / "data"
    seed(data)
    feed = tmp_path / "all.zip"
    feed.write_bytes(export_zip(SNAPSHOT))
    server = Server(marlith_bin, tmp_path, "--advisory-feed", str(feed), "--malware-block", "true",
                    "--reconcile-interval-secs", "1", "--admin-user", ADMIN[0], "--admin-pass", ADMIN[1],
                    data=data, log_path=tmp_path / "serve.log")
    report = data / "_advisories" / "report.json"
    try:
        wait_for_log(server, "reconcile: sweep complete")
        r = subprocess.run(["curl", "-sSf", "-u", ":".join(ADMIN), server.url("/audit.json")], capture_output=True,
                           timeout=20)
        assert r.returncode == 0, r.stderr
        served = r.stdout
    finally:
        stop(server)
    stored = report.read_bytes()
    assert served == stored
    body = json.loads(stored)
    assert body["feed_sha256"] == hashlib.sha256(feed.read_bytes()).hexdigest()
    assert stored == (b'{"generated_unix":%d,"feed_sha256":"%s","rows":[' % (body["generated_unix"], body["feed_sha256"].encode())
                      + b'{"package":"evil-pkg","version":"1.0","origin":"mirror","advisories":["MAL-2024-1"],'
                        b'"severity":"","fixed_in":[],"downloads_30d":0,"blocked":true},'
                        b'{"package":"vuln-pkg","version":"1.0","origin":"mirror","advisories":["PYSEC-2024-9"],'
                        b'"severity":"","fixed_in":[],"downloads_30d":0,"blocked":false}]}')


def registry_gauges(server):
    r = subprocess.run(["curl", "-sS", server.url("/metrics")], capture_output=True, text=True, timeout=20)
    values = dict(line.split(" ", 1) for line in r.stdout.splitlines() if line.startswith("marlith_registry_"))
    return {k.removeprefix("marlith_registry_"): int(v) for k, v in values.items()}


def test_the_leader_metrics_show_the_inventory_it_stores(marlith_bin, tmp_path, dists):
    """Uploads after the audit: the leader's worker stores the new totals, and the same
    node's /metrics shows them (it reads the document back only on a selection change)."""
    data = tmp_path / "data"
    server = Server(marlith_bin, tmp_path, "--reconcile-interval-secs", "86400", "--uploader-user", UPLOADER[0],
                    "--uploader-pass", UPLOADER[1], data=data, log_path=tmp_path / "serve.log")
    try:
        wait_for_log(server, "reconcile: sweep complete")
        assert registry_gauges(server) == {"projects": 0, "releases": 0, "files": 0, "bytes": 0}
        upload(server, dists)
        stored = data / "_state" / "inventory.json"
        want = {"projects": 2, "releases": 3, "files": len(dists),
                "bytes": sum(p.stat().st_size for p in dists)}
        assert wait_for(lambda: stored.exists() and json.loads(stored.read_text()) == want, 30), stored.read_text()
        assert wait_for(lambda: registry_gauges(server) == want, 5), registry_gauges(server)
    finally:
        stop(server)
