"""`marlith sync` between two real servers: twine uploads to A, sync copies into B."""
import hashlib
import json
import os
import pty
import re
import select
import subprocess
import time

import pytest

from support.clients import ADMIN, admin_call, pip, project_files, twine
from support.dists import build_project
from support.nodes import CREDS, Server, marlith_env, run_marlith, spawn
from support.waits import wait_for

PKG = "syncpkg"


def sync(marlith_bin, cwd, *args, env_extra=None):
    return run_marlith(marlith_bin, cwd, "sync", *args, env_extra=env_extra, timeout=120)


@pytest.fixture(scope="module")
def pair(marlith_bin, tmp_path_factory):
    root = tmp_path_factory.mktemp("sync")
    (root / "a").mkdir()
    (root / "b").mkdir()
    a = Server(marlith_bin, root / "a", *CREDS)
    b = Server(marlith_bin, root / "b", "--admin-user", ADMIN[0], "--admin-pass", ADMIN[1],
               "--worker-interval-secs", "1")
    dists = build_project(root, PKG, "1.0")
    up = twine(a, dists)
    assert up.returncode == 0, up.stdout + up.stderr
    assert wait_for(lambda: len((project_files(a, PKG) or {}).get("files", [])) == 2, 5)
    yield a, b, dists, root
    a.kill()
    b.kill()


def base_args(a, b):
    return ["--from", a.url(""), "--to", b.url("/"), "--admin-user", ADMIN[0], "--admin-pass", ADMIN[1],
            "--include-package", PKG, "--no-progress"]


def test_dry_run_then_copy_then_rerun(marlith_bin, pair):
    a, b, dists, root = pair
    # A fresh upload is held back by the default seven-day cooldown.
    held = sync(marlith_bin, root, *base_args(a, b))
    assert held.returncode == 0, held.stderr
    assert "0 files" in held.stderr
    # ...and the run says so, instead of only "No matching files" and "0 files".
    assert f"No matching files for package '{PKG}': 2 file(s) are newer than the --exclude-newer cutoff (7)" \
        in held.stderr, held.stderr
    assert ('(2 files were held back as newer than --exclude-newer "7", the default of 7 days; pass '
            '--exclude-newer "" to copy them)') in held.stderr, held.stderr
    status, body = admin_call(b, "GET", "/sync/cursors")
    assert status == 200
    memo = json.loads(body)
    if PKG in memo:  # only when A's page carries an ETag
        assert memo[PKG]["next_eligible_at"] > 0

    dry = sync(marlith_bin, root, *base_args(a, b), "--exclude-newer", "", "--dry-run")
    assert dry.returncode == 0, dry.stderr
    lines = [l for l in dry.stdout.splitlines() if l.startswith("[dry-run] would copy ")]
    assert sorted(l.split()[3] for l in lines) == sorted(d.name for d in dists)
    assert (project_files(b, PKG) or {}).get("files", []) == []
    # A preview that never reached its reader is not a finished run.
    with open("/dev/full", "w") as full:
        lost = subprocess.run([marlith_bin, "sync", *base_args(a, b), "--exclude-newer", "", "--dry-run"], cwd=root,
                              env=marlith_env(root), stdout=full, stderr=subprocess.PIPE, text=True, timeout=120)
    assert lost.returncode == 1, lost.stderr
    assert "writing the dry-run report to standard output failed" in lost.stderr, lost.stderr

    first = sync(marlith_bin, root, *base_args(a, b), "--exclude-newer", "")
    assert first.returncode == 0, first.stderr
    assert "2 files" in first.stderr
    assert wait_for(lambda: len((project_files(b, PKG) or {}).get("files", [])) == 2, 5)
    on_a = {f["filename"]: f for f in project_files(a, PKG)["files"]}
    on_b = {f["filename"]: f for f in project_files(b, PKG)["files"]}
    for name in on_a:
        assert on_b[name]["size"] == on_a[name]["size"]
        assert on_b[name]["hashes"] == on_a[name]["hashes"]
        assert on_b[name].get("upload-time") == on_a[name].get("upload-time")

    got = root / "got"
    r = pip("download", "--index-url", b.url("/simple/"), "--no-deps", "-d", str(got), PKG, cwd=root)
    assert r.returncode == 0, r.stdout + r.stderr
    by_name = {d.name: hashlib.sha256(d.read_bytes()).hexdigest() for d in dists}
    for f in got.iterdir():
        assert hashlib.sha256(f.read_bytes()).hexdigest() == by_name[f.name]

    again = sync(marlith_bin, root, *base_args(a, b), "--exclude-newer", "")
    assert again.returncode == 0, again.stderr
    assert "0 files" in again.stderr

    full = sync(marlith_bin, root, *base_args(a, b), "--exclude-newer", "", "--full")
    assert full.returncode == 0, full.stderr
    assert "2 already present" in full.stderr

    # A yank on A reaches B.
    sdist = next(d.name for d in dists if d.name.endswith(".tar.gz"))
    status, _ = admin_call(a, "POST", f"/files/{PKG}/{sdist}/yank", b"broken build")
    assert status < 300
    assert wait_for(lambda: any(f.get("yanked") for f in project_files(a, PKG)["files"]), 5)
    relay = sync(marlith_bin, root, *base_args(a, b), "--exclude-newer", "")
    assert relay.returncode == 0, relay.stderr
    assert wait_for(lambda: {f["filename"]: f.get("yanked") for f in project_files(b, PKG)["files"]}.get(sdist)
                    == "broken build", 5)


REFUSALS = [
    ([], "no destination: pass --to <server> (or set [sync].to) — sync mirrors over HTTP"),
    (["--to", "localhost:1"], "no scheme in --to 'localhost:1': write the full URL"),
    (["--to", "http://127.0.0.1:1", "--include-package", "x", "--concurrency", "0"],
     "--concurrency must be at least 1"),
    (["--to", "http://127.0.0.1:1", "--include-package", "x", "--concurrency", "2305843009213693952"],
     "--concurrency is too large"),
    (["--to", "http://127.0.0.1:1", "--include-package", "x", "--package-concurrency", "0"],
     "--package-concurrency must be at least 1"),
    (["--to", "http://127.0.0.1:1", "--include-package", "x", "--repair-upload-times"],
     "--repair-upload-times requires --as-private"),
    (["--to", "http://127.0.0.1:1"], "no packages to sync: provide --include-package"),
    (["--to", "http://127.0.0.1:1", "--include-package", "x", "--admin-user", "root"],
     "--admin-user needs --admin-pass"),
    # A lone empty name is refused too, not dropped into a run without a credential.
    (["--to", "http://127.0.0.1:1", "--include-package", "x", "--admin-user", ""],
     "--admin-user needs --admin-pass"),
    # A name with an empty password is a pair: the run goes on to the destination.
    (["--to", "http://127.0.0.1:1", "--include-package", "x", "--admin-user", "root", "--admin-pass", ""],
     "cannot reach sync destination http://127.0.0.1:1"),
    (["--to", "http://127.0.0.1:1", "--include-package", "x", "--from", "http://127.0.0.1:2",
      "--source-user", "u", "--source-pass", "p"], "--from is plaintext http://"),
    (["--to", "http://127.0.0.1:1", "--include-package", "x", "--from", "HTTP://127.0.0.1:2",
      "--source-user", "u", "--source-pass", "p"], "--from is plaintext http://"),
    (["--to", "http://127.0.0.1:1", "--include-package", "x", "--source-user", "u"],
     "--source-user and --source-pass must be set together"),
    (["--to", "http://127.0.0.1:1", "--include-package", "x", "--spool-dir", "/nonexistent/spool"],
     "spool directory /nonexistent/spool (--spool-dir) does not exist; create it or name another"),
    (["--to", "http://127.0.0.1:1", "--include-package", "x"], "cannot reach sync destination http://127.0.0.1:1"),
]


@pytest.mark.parametrize("args,message", REFUSALS)
def test_refusals(marlith_bin, tmp_path, args, message):
    r = sync(marlith_bin, tmp_path, *args)
    assert r.returncode == 1, r.stderr
    # A refused value leads with where it was given.
    assert f"Error: {message}" in r.stderr or f"on the command line\n\nCaused by:\n    {message}" in r.stderr, r.stderr
    assert "sync done" not in r.stderr


def test_preflight_names_a_bad_credential(marlith_bin, pair):
    a, b, _, root = pair
    r = sync(marlith_bin, root, "--from", a.url(""), "--to", b.url(""), "--admin-user", "admin", "--admin-pass",
             "wrong", "--include-package", PKG)
    assert r.returncode == 1
    assert f"Error: sync destination {b.url('')} rejected the admin credentials [401 Unauthorized]" in r.stderr


def test_parse_error_exits_2(marlith_bin, tmp_path):
    assert sync(marlith_bin, tmp_path, "--concurrency", "many").returncode == 2


def test_meter_in_place_on_a_terminal_and_silent_on_a_pipe(marlith_bin, pair):
    a, b, _, root = pair
    args = [a for a in base_args(a, b) if a != "--no-progress"]
    env = marlith_env(root)
    master, slave = pty.openpty()
    proc = spawn(marlith_bin, "sync", *args, cwd=root, env=env, stdin=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    seen = b""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 1)
        if not ready:
            if proc.poll() is not None:
                break
            continue
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the child closed its side
            break
        if not chunk:
            break
        seen += chunk
    os.close(master)
    assert proc.wait(timeout=30) == 0, seen
    erase = b"\r\x1b[2K"
    assert erase + b"sync 0/1 pkgs" in seen  # drawn in place
    done = seen.index(b"sync done")
    # The line is erased just before the summary, which stands alone on its line.
    assert seen[:done].endswith(erase), seen[done - 80:done]
    assert erase not in seen[done:]

    piped = sync(marlith_bin, root, *args)
    assert piped.returncode == 0, piped.stderr
    assert not re.search(r"^sync \d", piped.stderr, re.M)  # no live line within 30 s off a terminal
    assert "\x1b[2K" not in piped.stderr
    assert "sync done: 1/1 pkgs" in piped.stderr


def test_configured_feed_is_pushed_then_unchanged(marlith_bin, pair):
    import io
    import zipfile
    a, b, _, root = pair
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("MAL-2024-9.json", json.dumps({
            "id": "MAL-2024-9", "modified": "2024-02-01T00:00:00Z",
            "affected": [{"package": {"ecosystem": "PyPI", "name": "evil-relayed"}, "versions": ["1.0"]}]}))
    feed = root / "relay-feed.zip"
    feed.write_bytes(buf.getvalue())
    first = sync(marlith_bin, root, *base_args(a, b), "--advisory-feed", f" {feed} ")
    assert first.returncode == 0, first.stderr
    assert "advisory snapshot pushed to destination" in first.stderr, first.stderr
    again = sync(marlith_bin, root, *base_args(a, b), "--advisory-feed", str(feed))
    assert again.returncode == 0, again.stderr
    assert "advisory feed unchanged; skipping push" in again.stderr, again.stderr


def test_a_memo_over_1_mib_is_refused_and_the_stored_one_stays(pair):
    # A sync whose memo outgrows the limit only warns (its PUT failing is a unit case);
    # here the destination's side: the refusal, and the memo it keeps.
    _, b, _, _ = pair
    status, _ = admin_call(b, "PUT", "/sync/cursors", json.dumps({"kept": {"etag": "x"}}).encode())
    assert status == 204
    big = json.dumps({f"p{i:07d}": {"etag": "e" * 150} for i in range(7000)}).encode()
    assert len(big) > 1 << 20
    assert admin_call(b, "PUT", "/sync/cursors", big) == (413, b"cursors body too large")
    assert admin_call(b, "GET", "/sync/cursors") == (200, json.dumps({"kept": {"etag": "x"}}).encode())


# What a copy says, by case: (destination options, listing overrides, sync options, exit status, lines in stderr).
COPY_LINES = [
    pytest.param([], lambda d: {"upload-time": "2020-01-01T00:00:00Z"}, [], 0,
                 ["  - uploading {sdist}", "  - uploading {wheel}"], id="each-file-is-named"),
    pytest.param([], lambda d: {}, ["--as-private"], 0,
                 ["source has no upload date; using migration time filename=\"{sdist}\"",
                  "source has no upload date; using migration time filename=\"{wheel}\""], id="migration-without-date"),
    # An upload time that is no time is left out, as a missing one is, and the files land.
    pytest.param([], lambda d: {"upload-time": "yesterday"}, [], 0,
                 ["source upload date is not RFC 3339; left out filename=\"{sdist}\" upload_time=\"yesterday\"",
                  "  - uploading {wheel}"], id="mirror-with-unparsable-date"),
    pytest.param([], lambda d: {"upload-time": "2020-13-45T99:00:00Z"}, ["--as-private"], 0,
                 ["source upload date is not RFC 3339; left out filename=\"{wheel}\"", "  - uploading {sdist}"],
                 id="migration-with-unparsable-date"),
    # A listed URL that does not parse is retried, then named with the parser's reason.
    pytest.param([], lambda d: {"url": f"http://[bad/{d}"}, [], 1,
                 ["download failed; retrying file=\"{sdist}\" attempt=2 error=\"unparseable file URL for {sdist}: ",
                  "file failed package=\"copylines\" error=\"unparseable file URL for {wheel}: "],
                 id="unparseable-file-url"),
    # A mirror copy into the private namespace is refused outright.
    pytest.param(["--private-pattern", "copy*"], lambda d: {}, [], 1,
                 ["  - uploading {sdist}",
                  "error=\"upload failed [403 Forbidden]: 'copylines' is a reserved private name"],
                 id="refused-upload-is-a-failure"),
]


@pytest.mark.parametrize("dest,listed,extra,code,lines", COPY_LINES)
def test_copy_lines(marlith_bin, tmp_path, dest, listed, extra, code, lines):
    from scripted_upstream import Project, Upstream
    dists = {d.name: d.read_bytes() for d in build_project(tmp_path, "copylines", "1.0")}
    names = {"sdist": next(n for n in dists if n.endswith(".tar.gz")),
             "wheel": next((n for n in dists if n.endswith(".whl")), "")}
    source = Upstream()
    source.add(Project("copylines", files=dists, listed={n: listed(n) for n in dists}))
    (tmp_path / "b").mkdir()
    b = Server(marlith_bin, tmp_path / "b", "--admin-user", ADMIN[0], "--admin-pass", ADMIN[1], *dest)
    try:
        r = sync(marlith_bin, tmp_path, "--from", source.base, "--to", b.url(""), "--admin-user", ADMIN[0],
                 "--admin-pass", ADMIN[1], "--include-package", "copylines", "--exclude-newer", "",
                 "--no-progress", *extra)
    finally:
        b.kill()
        source.close()
    assert r.returncode == code, r.stderr
    for line in lines:
        assert line.format(**names) in r.stderr, r.stderr


def test_listed_upload_times_are_kept_for_the_next_sync(marlith_bin, tmp_path):
    """A time with a space for its "T" is read and recorded in the usual form, not as the
    time of the copy, so a later sync from that node, with the default 7-day hold, copies
    the file."""
    from scripted_upstream import Project, Upstream
    dists = {d.name: d.read_bytes() for d in build_project(tmp_path, "copytimes", "1.0")}
    sdist = next(n for n in dists if n.endswith(".tar.gz"))
    wheel = next(n for n in dists if n.endswith(".whl"))
    source = Upstream()
    source.add(Project("copytimes", files=dists, listed={sdist: {"upload-time": "2026-06-01 10:00:00Z"},
                                                         wheel: {"upload-time": "2026-06-01 12:00:00+02:00"}}))
    admin = ["--admin-user", ADMIN[0], "--admin-pass", ADMIN[1]]
    (tmp_path / "b").mkdir()
    (tmp_path / "c").mkdir()
    b = Server(marlith_bin, tmp_path / "b", *admin, "--worker-interval-secs", "1")
    c = Server(marlith_bin, tmp_path / "c", *admin, "--worker-interval-secs", "1")
    try:
        r = sync(marlith_bin, tmp_path, "--from", source.base, "--to", b.url(""), *admin,
                 "--include-package", "copytimes", "--exclude-newer", "", "--no-progress")
        assert r.returncode == 0, r.stderr
        assert wait_for(lambda: len((project_files(b, "copytimes") or {}).get("files", [])) == 2, 15)
        times = {f["filename"]: f.get("upload-time") for f in project_files(b, "copytimes")["files"]}
        assert times == {sdist: "2026-06-01T10:00:00Z", wheel: "2026-06-01T12:00:00+02:00"}, times
        again = sync(marlith_bin, tmp_path, "--from", b.url("/simple/"), "--to", c.url(""), *admin,
                     "--include-package", "copytimes", "--no-progress")
        assert again.returncode == 0, again.stderr
        assert wait_for(lambda: len((project_files(c, "copytimes") or {}).get("files", [])) == 2, 15), again.stderr
    finally:
        b.kill()
        c.kill()
        source.close()


# How the preflight names an answer that is not a marlith's 2xx, by case: (status, body, the error).
PREFLIGHT_ANSWERS = [
    (404, b"nothing here", "has no /sync/cursors endpoint [404] — does --to point at a marlith server?"),
    (403, b" go away \n", "rejected the admin credentials [403 Forbidden]: go away — check --admin-user/--admin-pass"),
    (503, b"busy", "preflight failed [503 Service Unavailable]"),
    # A status without a standard reason phrase says so.
    (418, b"", "preflight failed [418 <unknown status code>]"),
]


@pytest.mark.parametrize("status,body,message", PREFLIGHT_ANSWERS)
def test_preflight_names_the_answer(marlith_bin, tmp_path, status, body, message):
    import http.server
    import threading
    from scripted_upstream import send

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            send(self, status, body)

    stub = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=stub.serve_forever, daemon=True).start()
    to = f"http://127.0.0.1:{stub.server_address[1]}/"
    try:
        r = sync(marlith_bin, tmp_path, "--to", to, "--include-package", "x", "--admin-user", ADMIN[0],
                 "--admin-pass", ADMIN[1], "--no-progress")
    finally:
        stub.shutdown()
    assert r.returncode == 1, r.stderr
    assert f"Error: sync destination {to} {message}" in r.stderr, r.stderr
    assert "sync done" not in r.stderr


# A package the destination turns away is an error of the summary, and bytes it never
# took are not counted as copied: refused before any file (held private there), and a
# file refused on upload (a name the destination reserves).
@pytest.mark.parametrize("destination", ["holds it private", "reserves the name"])
def test_the_summary_counts_what_failed_and_only_bytes_sent(marlith_bin, tmp_path, destination):
    name = "corp-tool"
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    dists = build_project(tmp_path, name, "1.0")
    a = Server(marlith_bin, tmp_path / "a", *CREDS)
    reserve = ["--private-prefix", "corp"] if destination == "reserves the name" else []
    b = Server(marlith_bin, tmp_path / "b", *CREDS, *reserve)
    try:
        assert twine(a, dists).returncode == 0
        if destination == "holds it private":
            assert twine(b, dists[:1]).returncode == 0
        r = sync(marlith_bin, tmp_path, "--from", a.url(""), "--to", b.url("/"), "--admin-user", ADMIN[0],
                 "--admin-pass", ADMIN[1], "--include-package", name, "--no-progress", "--exclude-newer", "",
                 "--advisory-feed", "")
        assert r.returncode == 1, r.stderr
        summary = next(l for l in r.stderr.splitlines() if l.startswith("sync done:"))
        # Held private: the package fails before a file is tried; reserved: each of its two files is refused.
        errors = 2 if reserve else 1
        assert " 0 files · 0 B in " in summary and summary.endswith(f" · {errors} errors"), summary
        assert "Error: 1 package(s) failed to sync" in r.stderr, r.stderr
    finally:
        a.kill()
        b.kill()
