"""`marlith verify-chain` on a data directory holding stored files and a checkpoint chain."""
import hashlib
import json
import os
import re
import subprocess
import time
import urllib.request

import pytest

from support.dists import build_project
from support.nodes import Server, marlith_env, run_marlith


def link_bytes(seq, prev, created, packages):
    # The stored form: compact, keys in this order, maps sorted by the bytes of their names.
    body = {"seq": seq, "prev-sha256": prev, "created": created,
            "packages": {p: dict(sorted(files.items())) for p, files in sorted(packages.items())}}
    return json.dumps(body, separators=(",", ":"), ensure_ascii=False).encode()


def store_file(data, project, name, content):
    d = data / "packages" / project
    d.mkdir(parents=True, exist_ok=True)
    (d / name).write_bytes(content)
    sha = hashlib.sha256(content).hexdigest()
    sidecar = {"sha256": sha, "size": len(content), "version": "1.0", "upload-time": "2025-01-01T00:00:00Z"}
    (d / (name + ".meta.json")).write_text(json.dumps(sidecar, separators=(",", ":")))
    return sha


def write_chain(data, commits):
    chain = data / "_transparency" / "chain"
    chain.mkdir(parents=True, exist_ok=True)
    prev = ""
    paths = []
    for seq, packages in enumerate(commits):
        raw = link_bytes(seq, prev, f"2025-03-01T12:00:0{seq}Z", packages)
        path = chain / f"{seq:016}.json"
        path.write_bytes(raw)
        paths.append(path)
        prev = hashlib.sha256(raw).hexdigest()
    return paths


def verify(marlith_bin, tmp_path, *args):
    return run_marlith(marlith_bin, tmp_path, "verify-chain", *args)


@pytest.fixture
def chained(tmp_path):
    data = tmp_path / "data"
    a = store_file(data, "alpha", "alpha-1.0.tar.gz", b"alpha one")
    b = store_file(data, "alpha", "alpha-1.1.tar.gz", b"alpha two")
    c = store_file(data, "beta", "beta-0.1.tar.gz", b"beta")
    paths = write_chain(data, [{"alpha": {"alpha-1.0.tar.gz": a}},
                               {"beta": {"beta-0.1.tar.gz": c}},
                               {"alpha": {"alpha-1.0.tar.gz": a, "alpha-1.1.tar.gz": b}}])
    return data, paths


def test_clean_chain_exits_zero_with_the_summary(marlith_bin, tmp_path, chained):
    data, _ = chained
    r = verify(marlith_bin, tmp_path, "--data-dir", str(data))
    assert r.returncode == 0, r.stderr
    assert r.stdout == (f"verify-chain: 1 bucket(s), reference bucket {data} (3 link(s), 3 committed file(s)), "
                        "0 lagging, 0 fingerprint-change(s), 0 violation(s)\n")
    assert f"verify-chain: storage backend disk · {data}" in r.stderr


def test_one_changed_byte_is_found(marlith_bin, tmp_path, chained):
    data, paths = chained
    # A digest in the head link: the sidecar no longer holds what the chain committed.
    head = paths[-1].read_bytes()
    digest = json.loads(head)["packages"]["alpha"]["alpha-1.1.tar.gz"]
    forged = digest[:-1] + ("0" if digest[-1] != "0" else "1")
    paths[-1].write_bytes(head.replace(digest.encode(), forged.encode()))
    r = verify(marlith_bin, tmp_path, "--data-dir", str(data))
    assert r.returncode == 1, r.stderr
    assert f"{data}\thash-changed\talpha\talpha-1.1.tar.gz: committed {forged} but the sidecar now holds {digest}\n" \
        in r.stdout
    # A digit of an earlier link's time breaks the link after it.
    paths[-1].write_bytes(head)
    first = paths[0].read_bytes()
    paths[0].write_bytes(first.replace(b"12:00:00Z", b"12:00:09Z"))
    r = verify(marlith_bin, tmp_path, "--data-dir", str(data))
    assert r.returncode == 1, r.stderr
    assert f"{data}\tbroken-link\t\tseq 1 prev-sha256 does not match seq 0's bytes\n" in r.stdout
    assert r.stdout.endswith("verify-chain: 1 bucket(s), no valid chain to replay (1 violation(s))\n")


def test_gone_file_and_no_chain(marlith_bin, tmp_path, chained):
    data, paths = chained
    (data / "packages" / "beta" / "beta-0.1.tar.gz").unlink()
    r = verify(marlith_bin, tmp_path, "--data-dir", str(data))
    assert r.returncode == 1
    assert f"{data}\tvanished\tbeta\tbeta-0.1.tar.gz: committed file is gone with no tombstone\n" in r.stdout
    (data / "packages" / "beta" / "beta-0.1.tar.gz.tombstone").write_text("{}")
    assert verify(marlith_bin, tmp_path, "--data-dir", str(data)).returncode == 0
    for p in paths:
        p.unlink()
    r = verify(marlith_bin, tmp_path, "--data-dir", str(data))
    assert (r.returncode, r.stdout) == (0, "no chain\n")
    # The report stays one line; standard error says where the first link comes from, and it does.
    assert "the first is written by the leader's next audit" in r.stderr and "`marlith rebuild-index`" in r.stderr
    env = marlith_env(tmp_path)
    rebuilt = subprocess.run([marlith_bin, "rebuild-index", "--data-dir", str(data)], cwd=tmp_path, env=env,
                             capture_output=True, text=True, timeout=60)
    assert rebuilt.returncode == 0, rebuilt.stderr
    r = verify(marlith_bin, tmp_path, "--data-dir", str(data))
    assert r.returncode == 0 and r.stdout.startswith("verify-chain: 1 bucket(s)"), r.stdout + r.stderr
    assert "no checkpoint link yet" not in r.stderr


def test_missing_data_dir_exits_two(marlith_bin, tmp_path):
    r = verify(marlith_bin, tmp_path, "--data-dir", str(tmp_path / "absent"))
    assert r.returncode == 2
    assert r.stdout == ""
    assert f"data dir {tmp_path / 'absent'} does not exist" in r.stderr


def stored_links(data):
    chain = data / "_transparency" / "chain"
    return sorted(chain.iterdir()) if chain.is_dir() else []


def test_audits_append_links_that_verify_chain_replays(marlith_bin, tmp_path):
    """Three real `twine upload`s to a server auditing every second: its audits commit
    every stored file to byte-exact links; verify-chain replays them clean, then finds a
    file rewritten out of band and one removed without a tombstone."""
    def build_dists(version):
        return build_project(tmp_path, "chain-demo", version, requires_python=None,
                             project_extra='description = "A demo"\n')
    files = build_dists("0.1.0") + build_dists("0.2.0")[:1]
    server = Server(marlith_bin, tmp_path, "--uploader-user", "up", "--uploader-pass", "up-pass",
                    "--reconcile-interval-secs", "1", log_path=tmp_path / "serve.log")
    try:
        env = dict(os.environ, PYTHON_KEYRING_BACKEND="keyring.backends.null.Keyring")
        for f in files:
            r = subprocess.run(["twine", "upload", "--non-interactive", "--disable-progress-bar", "--repository-url",
                                server.url("/legacy/"), "-u", "up", "-p", "up-pass", str(f)],
                               capture_output=True, text=True, env=env, timeout=120)
            assert r.returncode == 0, r.stdout + r.stderr
        data = server.data
        wanted = {f.name for f in files}
        deadline = time.monotonic() + 30
        while True:
            committed = {name for p in stored_links(data)
                         for names in json.loads(p.read_bytes())["packages"].values() for name in names}
            if committed >= wanted:
                break
            assert time.monotonic() < deadline, (committed, server.log()[-4000:])
            time.sleep(0.2)
        with urllib.request.urlopen(server.url("/metrics")) as r:
            metrics = r.read().decode()
        assert "marlith_chain_checkpoint_deferrals_total 0\n" in metrics
        assert re.search(r"^marlith_reconcile_sweeps_total [1-9]", metrics, re.M), metrics
    finally:
        code, _, _ = server.stop()
    assert code == 0

    # Each link is the stored form of what it holds, chained onto the one before it.
    paths = stored_links(data)
    assert paths[0].name == "0000000000000000.json"
    prev, sidecars = "", {}
    for seq, path in enumerate(paths):
        raw = path.read_bytes()
        link = json.loads(raw)
        assert path.name == f"{seq:016}.json" and link["seq"] == seq and link["prev-sha256"] == prev
        assert raw == link_bytes(seq, prev, link["created"], link["packages"])
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z", link["created"])
        for project, names in link["packages"].items():
            for name, digest in names.items():
                sidecars[name] = (project, digest)
        prev = hashlib.sha256(raw).hexdigest()
    for f in files:
        project, digest = sidecars[f.name]
        assert digest == hashlib.sha256(f.read_bytes()).hexdigest()

    r = verify(marlith_bin, tmp_path, "--data-dir", str(data))
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.endswith(f"reference bucket {data} ({len(paths)} link(s), 3 committed file(s)), 0 lagging, "
                             "0 fingerprint-change(s), 0 violation(s)\n"), r.stdout

    # Rewritten out of band, its sidecar with it.
    project, digest = sidecars[files[0].name]
    stored = data / "packages" / project / files[0].name
    forged = b"not what was uploaded"
    stored.write_bytes(forged)
    meta = stored.with_name(stored.name + ".meta.json")
    meta.write_text(meta.read_text().replace(digest, hashlib.sha256(forged).hexdigest()))
    # Removed without a tombstone.
    gone = data / "packages" / sidecars[files[2].name][0] / files[2].name
    gone.unlink()
    r = verify(marlith_bin, tmp_path, "--data-dir", str(data))
    assert r.returncode == 1, r.stdout + r.stderr
    assert f"\thash-changed\t{project}\t{files[0].name}: committed {digest}" in r.stdout
    assert f"\tvanished\t{gone.parent.name}\t{files[2].name}: committed file is gone with no tombstone\n" in r.stdout


@pytest.mark.parametrize("log_format", [[], ["--log-format", "json"], ["--log-format", "text"]])
def test_settings_that_cannot_be_read_exit_one_like_the_other_maintenance_commands(marlith_bin, tmp_path,
                                                                                    log_format):
    data = tmp_path / "data"
    data.mkdir()
    broken = tmp_path / "broken.toml"
    broken.write_text("[serve\n")
    wrong_kind = tmp_path / "wrong-kind.toml"
    wrong_kind.write_text('[serve]\ndata-dir = 5\n')
    configs = [("unparsable", broken), ("a value of the wrong kind", wrong_kind),
               ("missing", tmp_path / "absent.toml")]
    env = marlith_env(tmp_path)
    for what, config in configs:
        for command in ("verify-chain", "verify-index", "rebuild-index"):
            r = subprocess.run([marlith_bin, *log_format, "--config", str(config), command, "--data-dir", str(data)],
                               cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60)
            assert r.returncode == 1, (what, command, r.stderr)
            assert "Error: " in r.stderr and r.stdout == "", (what, command, r.stderr)
