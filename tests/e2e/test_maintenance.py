"""verify-index and origin release on the data directory of a real server."""
import hashlib
import json
import os
import pathlib
import shutil
import subprocess
import threading
import time
import urllib.request

import pytest

from support.clients import twine
from support.dists import build_project
from support.nodes import CREDS, Server, free_port, marlith_env, node_env, run_marlith as run

DASH = "\u2014"


def root_lists(node, names):
    try:
        with urllib.request.urlopen(node.url("/simple/"), timeout=5) as r:
            body = r.read().decode()
    except OSError:
        return False
    return all(f"/simple/{n}/" in body for n in names)


@pytest.fixture(scope="module")
def corpus(marlith_bin, tmp_path_factory):
    """Two projects uploaded with twine to a real server, which is then stopped."""
    root = tmp_path_factory.mktemp("corpus")
    files = build_project(root, "alpha", "1.0") + build_project(root, "beta", "2.0")
    node = Server(marlith_bin, root, *CREDS, log_path=root / "serve.log")
    try:
        r = twine(node, files)
        assert r.returncode == 0, r.stdout + r.stderr
        deadline = time.monotonic() + 30
        while not root_lists(node, ["alpha", "beta"]):
            assert time.monotonic() < deadline, "views were not built"
            time.sleep(0.1)
        # The worker drains its markers before stopping.
        deadline = time.monotonic() + 30
        while (node.data / "_dirty").exists() and any((node.data / "_dirty").iterdir()):
            assert time.monotonic() < deadline, "markers were not drained"
            time.sleep(0.1)
        code, _, _ = node.stop()
    finally:
        node.kill()
    return node.data


@pytest.fixture
def data(corpus, tmp_path):
    d = tmp_path / "data"
    shutil.copytree(corpus, d)
    return d


def files_under_packages(d):
    count = 0
    for p in (d / "packages").iterdir():
        if p.is_dir() and p.name[0] in "0123456789abcdefghijklmnopqrstuvwxyz":
            count += sum(1 for f in p.rglob("*") if f.is_file())
    return count


def artifact(d, project, suffix):
    return next(p for p in (d / "packages" / project).iterdir() if p.name.endswith(suffix))


def verify(marlith_bin, tmp_path, d, *extra):
    return run(marlith_bin, tmp_path, "verify-index", "--data-dir", str(d), *extra)


def test_verify_clean_and_empty(marlith_bin, tmp_path, data):
    r = verify(marlith_bin, tmp_path, data)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout == f"verify: 2 packages, {files_under_packages(data)} files, 0 divergence(s)\n"
    assert r.stderr == f"verify-index: storage backend disk \u00b7 {data}\n"
    r = verify(marlith_bin, tmp_path, data, "--deep")
    assert r.returncode == 0, r.stdout

    empty = tmp_path / "empty"
    empty.mkdir()
    r = verify(marlith_bin, tmp_path, empty)
    assert (r.returncode, r.stdout) == (0, "verify: 0 packages, 0 files, 0 divergence(s)\n")


@pytest.mark.parametrize("damaged", [False, True], ids=["clean", "finding"])
def test_verify_report_that_cannot_be_written_is_a_failure(marlith_bin, tmp_path, data, damaged):
    """A full standard output must not pass for a clean (or a damaged) index."""
    if damaged:
        (data / "simple/alpha/index.html").write_text("x")
    with open("/dev/full", "w") as full:
        r = subprocess.run([marlith_bin, "verify-index", "--data-dir", str(data)], cwd=tmp_path,
                           env=marlith_env(tmp_path), stdout=full, stderr=subprocess.PIPE, text=True, timeout=60)
    assert r.returncode == 2, r.stderr
    assert r.stderr.endswith("Error: writing the verify-index report to standard output failed\n"), r.stderr


@pytest.mark.parametrize("name,body,cause", [
    (".origin", '{"origin":"Private","nonce":"0123456789abcdef0123456789abcdef"}',
     "invalid origin claim state 'Private'"),
    (".project-status.json", "{not json", ""),
])
def test_verify_names_the_project_and_key_of_a_bad_document(marlith_bin, tmp_path, data, name, body, cause):
    (data / "packages" / "alpha" / name).write_text(body)
    r = verify(marlith_bin, tmp_path, data)
    assert r.returncode == 2, r.stdout + r.stderr
    assert "project 'alpha'" in r.stderr and f"packages/alpha/{name}" in r.stderr, r.stderr
    assert cause in r.stderr, r.stderr


def test_verify_announces_its_configuration_once(marlith_bin, tmp_path, data):
    (tmp_path / "marlith.toml").write_text('log-format = "text"\n')
    r = verify(marlith_bin, tmp_path, data)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stderr.count("loaded configuration from marlith.toml") == 1, r.stderr


def test_verify_missing_directory(marlith_bin, tmp_path):
    missing = tmp_path / "nowhere"
    r = verify(marlith_bin, tmp_path, missing)
    assert r.returncode == 2
    assert r.stdout == ""
    assert r.stderr.endswith(f"Error: data dir {missing} does not exist\n"), r.stderr
    assert not missing.exists()


def test_rebuild_with_an_excluded_project_leaves_the_views_in_agreement(marlith_bin, tmp_path, data):
    config = tmp_path / "marlith.toml"
    config.write_text('[mirror]\nexclude-packages = ["beta"]\n')
    r = run(marlith_bin, tmp_path, "--config", str(config), "rebuild-index", "--data-dir", str(data))
    assert r.returncode == 0, r.stdout + r.stderr
    assert not (data / "simple" / "beta" / "index.json").exists()
    for root in ("index.html", "index.json"):
        text = (data / "simple" / root).read_text()
        assert "alpha" in text and "beta" not in text, (root, text)
    r = run(marlith_bin, tmp_path, "--config", str(config), "verify-index", "--data-dir", str(data))
    assert r.returncode == 0, r.stdout + r.stderr


def run_with_streamed_config(marlith_bin, tmp_path, kind, text, *args, popen=False):
    """Runs marlith with --config naming a pipe (bash process substitution) or a FIFO,
    each of which yields the text once."""
    env = node_env(tmp_path)
    source = tmp_path / "streamed.toml"
    source.write_text(text)
    if kind == "pipe":
        argv = ["bash", "-c", 'exec "$0" --config <(cat "$1") "${@:2}"', marlith_bin, str(source), *args]
    else:
        fifo = tmp_path / "config.fifo"
        os.mkfifo(fifo)
        threading.Thread(target=lambda: fifo.write_text(text), daemon=True).start()
        argv = [marlith_bin, "--config", str(fifo), *args]
    if popen:
        return subprocess.Popen(argv, cwd=tmp_path, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                text=True)
    return subprocess.run(argv, cwd=tmp_path, env=env, capture_output=True, text=True, timeout=30)


@pytest.mark.parametrize("kind", ["pipe", "fifo"])
def test_a_config_that_can_be_read_only_once_serves_every_step(marlith_bin, tmp_path, data, kind):
    # The log format, the storage and the mirror scope all come from the one read.
    text = f'log-format = "json"\n[serve]\ndata-dir = "{data}"\n[mirror]\nexclude-packages = ["beta"]\n'
    r = run_with_streamed_config(marlith_bin, tmp_path, kind, text, "rebuild-index")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "beta" not in (data / "simple" / "index.json").read_text()
    assert "beta" in (data / "_state" / "enforced-excludes.json").read_text()
    loaded = [json.loads(l) for l in r.stderr.splitlines() if "loaded configuration" in l]
    assert len(loaded) == 1, r.stderr
    if kind == "fifo":
        os.unlink(tmp_path / "config.fifo")
    # On the built-in defaults verify would call beta's views missing, or wait on the FIFO for ever.
    r = run_with_streamed_config(marlith_bin, tmp_path, kind, text, "verify-index")
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.startswith("verify: 2 packages"), r.stdout


@pytest.mark.parametrize("kind", ["pipe", "fifo"])
def test_serve_takes_its_settings_from_a_config_pipe(marlith_bin, tmp_path, kind):
    port = free_port()
    data = tmp_path / "served"
    text = f'[serve]\nbind-addr = "127.0.0.1:{port}"\ndata-dir = "{data}"\n'
    proc = run_with_streamed_config(marlith_bin, tmp_path, kind, text, "serve", popen=True)
    try:
        deadline = time.monotonic() + 20
        while True:
            assert proc.poll() is None, proc.communicate()[1]
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=2) as r:
                    assert r.status == 200
                break
            except OSError:
                assert time.monotonic() < deadline, "serve did not listen on the configured port"
                time.sleep(0.1)
        assert (data / "simple").is_dir()
        assert not (tmp_path / ".marlith").exists()
    finally:
        proc.kill()
        proc.communicate()


def test_rebuild_rewrites_a_cut_metadata_companion_from_its_wheel(marlith_bin, tmp_path, data):
    wheel = artifact(data, "alpha", ".whl")
    companion = pathlib.Path(str(wheel) + ".metadata")
    whole = companion.read_bytes()
    companion.write_bytes(whole[: len(whole) // 2])
    r = verify(marlith_bin, tmp_path, data)
    assert r.returncode == 1, r.stdout + r.stderr
    r = run(marlith_bin, tmp_path, "rebuild-index", "--data-dir", str(data))
    assert r.returncode == 0, r.stdout + r.stderr
    assert companion.read_bytes() == whole
    row = next(f for f in json.loads((data / "simple" / "alpha" / "index.json").read_text())["files"]
               if f["filename"] == wheel.name)
    assert row["core-metadata"] == {"sha256": hashlib.sha256(whole).hexdigest()}
    r = verify(marlith_bin, tmp_path, data)
    assert r.returncode == 0, r.stdout + r.stderr


def sidecar_of(path):
    return json.loads(pathlib.Path(str(path) + ".meta.json").read_text())


def edit_sidecar(path, **changes):
    side = pathlib.Path(str(path) + ".meta.json")
    doc = json.loads(side.read_text())
    doc.update(changes)
    side.write_text(json.dumps(doc, separators=(",", ":")))


STALE = lambda p: [f"stale-view\t{p}\tindex.html differs from what truth renders to",
                   f"stale-view\t{p}\tindex.json differs from what truth renders to"]


def damage_cases(d):
    sdist = artifact(d, "alpha", ".tar.gz")
    wheel = artifact(d, "alpha", ".whl")
    s, w = sdist.name, wheel.name
    size = sdist.stat().st_size

    def edited_view():
        p = d / "simple/alpha/index.html"
        p.write_bytes(p.read_bytes() + b" ")
        return ["stale-view\talpha\tindex.html differs from what truth renders to"]

    def deleted_view():
        (d / "simple/alpha/index.json").unlink()
        return ["missing-view\talpha\tindex.json is not materialized"]

    def orphan_views():
        (d / "simple/gone").mkdir()
        (d / "simple/gone/index.html").write_text("x")
        (d / "packages/empty").mkdir()
        (d / "packages/empty/.origin").write_text('{"origin":"private","nonce":"0123456789abcdef0123456789abcdef"}')
        (d / "simple/empty").mkdir()
        (d / "simple/empty/index.json").write_text("x")
        return ["orphan-view\tempty\tindex.json exists but the package has no artifacts",
                "orphan-view\tgone\tmaterialized view exists but the package has no files"]

    def stale_root():
        p = d / "simple/index.html"
        p.write_bytes(p.read_bytes().replace(b"beta", b"gamma"))
        return ["stale-global-index\t\tindex.html does not match the live package set (2 names)"]

    def foo_bar():
        (d / "packages/foo_bar").mkdir()
        shutil.copy(sdist, d / "packages/foo_bar" / s)
        shutil.copy(str(sdist) + ".meta.json", str(d / "packages/foo_bar" / s) + ".meta.json")
        return ["bad-package-dir\tfoo_bar\tdirectory name is not PEP 503 normalized",
                "missing-view\tfoo_bar\tindex.html is not materialized",
                "missing-view\tfoo_bar\tindex.json is not materialized",
                "stale-global-index\t\tindex.html does not match the live package set (3 names)",
                "stale-global-index\t\tindex.json does not match the live package set (3 names)"]

    def missing_sidecar():
        pathlib.Path(str(sdist) + ".meta.json").unlink()
        return [f"missing-sidecar\talpha\t{s} has no sidecar (worker would backfill)"]

    def corrupt_sidecar():
        pathlib.Path(str(sdist) + ".meta.json").write_text("{")
        return [f"corrupt-sidecar\talpha\t{s}: EOF while parsing an object at line 1 column 1"] + STALE("alpha")

    def size_change():
        with open(sdist, "ab") as f:
            f.write(b"!")
        return [f"size-mismatch\talpha\t{s}: storage holds {size + 1} bytes, its sidecar publishes {size} {DASH} "
                "the body and the hash clients check it against cannot both be right"]

    def marker(suffix):
        def make():
            pathlib.Path(str(sdist) + suffix).write_text("")
            return STALE("alpha")
        return make

    def quarantined_mirror_file():
        edit_sidecar(sdist, origin="mirror")
        (d / "packages/alpha/.origin").write_text('{"origin":"mirror","nonce":"0123456789abcdef0123456789abcdef"}')
        pathlib.Path(str(sdist) + ".mirror-quarantined").write_text("")
        return STALE("alpha")

    def private_claim_mirror_sidecar():
        assert json.loads((d / "packages/alpha/.origin").read_text())["origin"] == "private"
        edit_sidecar(sdist, origin="mirror")
        return STALE("alpha")

    def flipped_byte():
        body = bytearray(wheel.read_bytes())
        body[len(body) // 2] ^= 0x01
        wheel.write_bytes(bytes(body))
        return [f"body-mismatch\talpha\t{w}: stored bytes hash to {hashlib.sha256(body).hexdigest()}, its sidecar "
                f"publishes {sidecar_of(wheel)['sha256']} {DASH} a client checking this download against the index "
                "would reject it"]

    def vanished_body():
        wheel.unlink()
        return STALE("alpha")

    return [
        ("edited view", edited_view, []),
        ("deleted view", deleted_view, []),
        ("orphan views", orphan_views, []),
        ("stale root view", stale_root, []),
        ("foo_bar", foo_bar, []),
        ("missing sidecar", missing_sidecar, []),
        ("corrupt sidecar", corrupt_sidecar, []),
        ("size change", size_change, []),
        ("tombstone", marker(".tombstone"), []),
        ("frozen", marker(".frozen"), []),
        ("quarantined mirror file", quarantined_mirror_file, []),
        ("private claim, mirror sidecar", private_claim_mirror_sidecar, []),
        ("flipped byte", flipped_byte, ["--deep"]),
        ("vanished body", vanished_body, ["--deep"]),
    ]


def test_verify_damage_table(marlith_bin, tmp_path, corpus):
    names = [name for name, _, _ in damage_cases(corpus)]
    for index, name in enumerate(names):
        d = tmp_path / f"case{index}"
        shutil.copytree(corpus, d)
        _, damage, extra = damage_cases(d)[index]
        want = damage()
        r = verify(marlith_bin, tmp_path, d, *extra)
        lines = r.stdout.splitlines()
        assert r.returncode == 1, (name, r.stdout, r.stderr)
        assert lines[:-1] == want, name
        assert lines[-1].endswith(f" files, {len(want)} divergence(s)"), name


def test_verify_warns_about_pending_markers(marlith_bin, tmp_path, data):
    (data / "_dirty").mkdir(exist_ok=True)
    (data / "_dirty/alpha!1").write_text("")
    (data / "_dirty/beta!2").write_text("")
    r = verify(marlith_bin, tmp_path, data)
    assert r.returncode == 0
    assert f"warning: 2 dirty marker(s) pending {DASH} in-flight packages may report stale views\n" in r.stderr


CLAIM = '{"origin":"private","nonce":"0123456789abcdef0123456789abcdef"}'


def test_origin_release(marlith_bin, tmp_path):
    d = tmp_path / "store"
    claim = d / "packages/foo-bar/.origin"
    claim.parent.mkdir(parents=True)
    claim.write_text(CLAIM)
    (d / "_dirty").mkdir()
    (d / "_dirty/foo-bar-x!1").write_text("")  # another package's marker
    r = run(marlith_bin, tmp_path, "origin", "release", "Foo.Bar", "--data-dir", str(d))
    assert r.returncode == 0, r.stderr
    assert r.stderr.endswith("released origin claim for 'foo-bar' on 1 bucket(s)\n"), r.stderr
    doc = json.loads(claim.read_text())
    assert doc["origin"] == "unclaimed" and doc["nonce"] != json.loads(CLAIM)["nonce"]
    assert len(doc["nonce"]) == 32

    r = run(marlith_bin, tmp_path, "origin", "release", "foo-bar", "--data-dir", str(d))
    assert r.returncode == 1
    assert "Error: package 'foo-bar' has no live origin claim to release" in r.stderr

    r = run(marlith_bin, tmp_path, "origin", "release", "x" * 300, "--data-dir", str(d))
    assert r.returncode == 1 and f"invalid package name '{'x' * 300}'" in r.stderr


def test_origin_release_refusals(marlith_bin, tmp_path):
    busy = "Error: package 'foo-bar' still has package truth, pending write markers, or replication work"
    # Each refusal names what blocks it.
    cases = [
        ("artifact", "packages/foo-bar/foo_bar-1.0.tar.gz", "packages/foo-bar/foo_bar-1.0.tar.gz is stored"),
        ("sidecar", "packages/foo-bar/foo_bar-1.0.tar.gz.meta.json",
         "packages/foo-bar/foo_bar-1.0.tar.gz.meta.json is stored"),
        ("status", "packages/foo-bar/.project-status.json",
         "packages/foo-bar/.project-status.json is stored: a project status (one relayed by sync included) is "
         "package truth; remove it before releasing the claim"),
        ("marker", "_dirty/foo-bar!123", "change marker _dirty/foo-bar!123 is pending"),
        ("repair note", "_repl/s3---b/foo-bar/foo_bar-1.0.tar.gz!1", "replication notes under _repl/ name it"),
    ]
    for name, key, blocker in cases:
        d = tmp_path / name.replace(" ", "-")
        claim = d / "packages/foo-bar/.origin"
        claim.parent.mkdir(parents=True)
        claim.write_text(CLAIM)
        (d / key).parent.mkdir(parents=True, exist_ok=True)
        (d / key).write_text("")
        r = run(marlith_bin, tmp_path, "origin", "release", "foo-bar", "--data-dir", str(d))
        assert r.returncode == 1, name
        assert busy in r.stderr, (name, r.stderr)
        assert blocker in r.stderr, (name, r.stderr)
        assert claim.read_text() == CLAIM, name

    # A data directory that is not there is said to be missing, not to hold no claim.
    absent = tmp_path / "no-such-dir"
    r = run(marlith_bin, tmp_path, "origin", "release", "foo-bar", "--data-dir", str(absent))
    assert r.returncode == 1
    assert f"data dir {absent} does not exist" in r.stderr and "no live origin claim" not in r.stderr, r.stderr
    assert not absent.exists()


def test_buckets_migrate_refuses_disk(marlith_bin, tmp_path):
    r = run(marlith_bin, tmp_path, "buckets", "migrate", "--data-dir", str(tmp_path))
    assert r.returncode == 1
    assert "`buckets migrate` applies only to a list of two or more buckets" in r.stderr


def test_verify_read_failure_prints_no_finding(marlith_bin, tmp_path):
    """33 seeded projects (three batches); the last one's sidecar cannot be read."""
    src = tmp_path / "src"
    src.mkdir()
    for i in range(33):
        (src / f"p{i:02}-1.0.tar.gz").write_bytes(b"p%d" % i)
    d = tmp_path / "seeded"
    seed = os.path.join(os.path.dirname(marlith_bin), "e2e_seed_index")
    subprocess.run([seed, str(d), *sorted(map(str, src.iterdir()))], check=True, capture_output=True)
    # Damage in every batch, so findings exist before the failure.
    (d / "simple/p00/index.html").write_text("x")
    (d / "simple/p20/index.json").unlink()
    r = verify(marlith_bin, tmp_path, d)
    assert r.returncode == 1
    assert r.stdout.splitlines() == ["stale-view\tp00\tindex.html differs from what truth renders to",
                                     "missing-view\tp20\tindex.json is not materialized",
                                     "verify: 33 packages, 66 files, 2 divergence(s)"]
    sidecar = d / "packages/p32/p32-1.0.tar.gz.meta.json"
    sidecar.unlink()
    sidecar.mkdir()  # listed as nothing, read as a failure
    (sidecar / "x").mkdir()
    r = verify(marlith_bin, tmp_path, d)
    assert r.returncode == 2, r.stdout + r.stderr
    assert r.stdout == ""
    assert "Error: " in r.stderr


def test_buckets_migrate_on_moto(marlith_bin, tmp_path):
    """Stamps, backfill sentinels and the only-copy refusal on real S3 buckets."""
    import s3_peer
    info = s3_peer.peer("moto")
    a, b, c = (s3_peer.new_bucket(info, "migrate") for _ in range(3))
    s3_peer.call(info, "PUT", f"/{a}/packages/demo/demo-1.0.tar.gz", b"x")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("MARLITH_", "AWS_"))}
    env.update(HOME=str(tmp_path), AWS_ACCESS_KEY_ID=info[1], AWS_SECRET_ACCESS_KEY=info[2],
               AWS_EC2_METADATA_DISABLED="true")

    def migrate(*names, force=False):
        args = ["buckets", "migrate", "--buckets", ",".join(f"s3://{n}" for n in names),
                "--s3-endpoint-url", info[0], "--s3-force-path-style", *(["--force"] if force else [])]
        return subprocess.run([marlith_bin, *args], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60)

    def stamp(bucket):
        status, _, body = s3_peer.call(info, "GET", f"/{bucket}/_topology/stamp.json")
        return body if status == 200 else None

    def expected(names, generation):
        ids = [f"s3://{n}" for n in names]
        digest = hashlib.sha256("\0".join(ids).encode()).hexdigest()
        return json.dumps({"buckets": ids, "hash": digest, "generation": generation}, separators=(",", ":")).encode()

    def sentinels(bucket):
        return sorted(k.split("!")[0] for k in s3_peer.keys(info, bucket, "_repl/") if "/_backfill!" in k)

    r = migrate(a, b)
    assert r.returncode == 0, r.stderr
    assert "\ntopology generation 1: re-stamped 2 bucket(s), 0 unreachable\n" in r.stderr
    assert stamp(a) == stamp(b) == expected([a, b], 1)
    assert (sentinels(a), sentinels(b)) == ([f"_repl/s3---{b}/_backfill"], [])

    assert migrate(b, a).returncode == 0
    assert stamp(a) == stamp(b) == expected([b, a], 2)

    assert migrate(b, a, c).returncode == 0
    assert stamp(a) == stamp(b) == stamp(c) == expected([b, a, c], 3)
    assert f"_repl/s3---{c}/_backfill" in sentinels(a) and f"_repl/s3---{c}/_backfill" in sentinels(b)
    assert sentinels(c) == []

    # Six files only c holds: dropping c refuses, names five, writes nothing.
    for i in range(6):
        s3_peer.call(info, "PUT", f"/{c}/packages/only/only-1.{i}.tar.gz", b"y")
    before = {n: s3_peer.keys(info, n) for n in (a, b, c)}
    r = migrate(b, a)
    assert r.returncode == 1
    assert f"bucket 's3://{c}' is being removed but is the only copy of 5+ artifact(s), e.g. " in r.stderr
    assert {n: s3_peer.keys(info, n) for n in (a, b, c)} == before
    assert stamp(a) == expected([b, a, c], 3)
    r = migrate(b, a, force=True)
    assert r.returncode == 0, r.stderr
    assert stamp(a) == stamp(b) == expected([b, a], 4)

    s3_peer.call(info, "PUT", f"/{b}/_repl/s3---{a}/demo/demo-1.0.tar.gz!1", b"")
    r = migrate(b, a)
    assert r.returncode == 1
    assert f"bucket 's3://{b}' has undrained _repl/ repair notes" in r.stderr
    assert stamp(a) == expected([b, a], 4)
