"""What an operator and a publisher meet first: refusals twine shows as they are, log
lines that name what they are about, pages that say a project's status, misspelled
options, and scripts/serve run from another directory."""
import json
import os
import pathlib
import shutil
import signal
import subprocess
import urllib.error
import urllib.request

import pytest

from support.clients import ADMIN, UP, admin_call, basic, chromium, get, project_files, twine
from support.dists import PY, build_project
from support.nodes import CREDS, Server, free_port, listening, marlith_env, node_env, spawn
from support.waits import wait_for

ROOT = pathlib.Path(__file__).resolve().parents[2]
PKG = "opdemo"


@pytest.fixture(scope="module")
def dists(tmp_path_factory):
    return build_project(tmp_path_factory.mktemp("operator"), PKG, "1.0")


def logged_node(marlith_bin, tmp_path, *extra, log="info"):
    tmp_path.mkdir(parents=True, exist_ok=True)
    return Server(marlith_bin, tmp_path, *CREDS, *extra, log_path=tmp_path / "serve.log",
                  env_extra={"MARLITH_LOG": log})


def status_of(server, path, user=None, method="GET"):
    req = urllib.request.Request(server.url(path), method=method, data=b"" if method == "POST" else None)
    if user:
        req.add_header("Authorization", basic(user))
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


def test_twine_shows_the_refusal_without_verbose(marlith_bin, tmp_path, dists):
    node = logged_node(marlith_bin, tmp_path, "--read-user", "reader", "--read-pass", "read-pass")
    try:
        first = twine(node, dists)
        assert first.returncode == 0, first.stdout + first.stderr
        again = twine(node, dists[:1])
        shown = again.stdout + again.stderr
        assert again.returncode != 0
        # The message sits in the status line, which twine prints under the status (no --verbose needed).
        assert "HTTPError: 409 Conflict from " in shown, shown
        assert f"File already exists: {dists[0].name}" in shown, shown
        refused = twine(node, dists[:1], user=("reader", "read-pass"))
        shown = refused.stdout + refused.stderr
        assert "HTTPError: 403 Forbidden from " in shown, shown
        assert "The supplied credential does not grant uploads" in shown, shown
        # The body is unchanged, and HTTP/2 (which has no reason phrase) answers as before.
        said = "The supplied credential does not grant uploads"
        for http, line in (("--http1.1", f"HTTP/1.1 403 {said}"), ("--http2-prior-knowledge", "HTTP/2 403")):
            r = subprocess.run(["curl", "-sS", http, "-i", "-u", "reader:read-pass", "-F", ":action=file_upload",
                                node.url("/legacy/")], capture_output=True, timeout=60)
            assert r.returncode == 0, r.stderr
            head, _, body = r.stdout.decode("latin-1").partition("\r\n\r\n")
            assert head.splitlines()[0].strip() == line, head
            assert body == said, body
    finally:
        node.kill()


def test_twine_says_a_deleted_name_cannot_be_reused(marlith_bin, tmp_path, dists):
    node = logged_node(marlith_bin, tmp_path)
    try:
        assert twine(node, dists).returncode == 0
        code, body = admin_call(node, "DELETE", f"/files/{PKG}/{dists[0].name}")
        assert code == 204, body
        again = twine(node, dists[:1])
        shown = again.stdout + again.stderr
        assert again.returncode != 0
        assert "HTTPError: 409 Conflict from " in shown, shown
        # twine wraps the reason to the terminal's width.
        assert (f"File '{dists[0].name}' is frozen or deleted and cannot be reused: this file name was deleted, "
                "and a deleted name is never accepted again; upload a new version instead") in " ".join(
                    shown.split()), shown
        # --skip-existing reads every 409 as "already there": it exits 0 and nothing is served.
        skipped = subprocess.run(
            [PY, "-m", "twine", "upload", "--non-interactive", "--disable-progress-bar", "--skip-existing",
             "--repository-url", node.url("/legacy/"), "-u", UP[0], "-p", UP[1], str(dists[0])],
            capture_output=True, text=True, timeout=120)
        assert skipped.returncode == 0, skipped.stdout + skipped.stderr
        assert "Skipping" in skipped.stdout + skipped.stderr
        assert status_of(node, f"/files/{PKG}/{dists[0].name}") == 404
    finally:
        node.kill()


def test_read_misses_are_debug_lines_that_name_the_project(marlith_bin, tmp_path):
    quiet = logged_node(marlith_bin, tmp_path / "quiet")
    try:
        for _ in range(3):
            assert status_of(quiet, "/simple/no-such-thing/") == 404
        assert "read miss" not in quiet.log()
    finally:
        quiet.kill()
    chatty = logged_node(marlith_bin, tmp_path / "chatty", log="info,marlith::app=debug")
    try:
        for name in ("absent-one", "absent-two", "absent-one"):
            assert status_of(chatty, f"/simple/{name}/") == 404
        misses = [l for l in chatty.log().splitlines() if "read miss" in l]
        assert len(misses) == 3, misses
        assert all("DEBUG" in l and "WARN" not in l for l in misses), misses
        assert [("absent-one" in l, "absent-two" in l) for l in misses] == [(True, False), (False, True),
                                                                            (True, False)], misses
    finally:
        chatty.kill()


def test_a_lock_out_is_logged_once_with_the_address(marlith_bin, tmp_path):
    node = logged_node(marlith_bin, tmp_path)
    try:
        codes = [status_of(node, f"/project/{PKG}/status", user=("admin", f"wrong-{i}"), method="POST")
                 for i in range(8)]
        assert codes == [401] * 5 + [429] * 3, codes
        locks = [l for l in node.log().splitlines() if "login locked out" in l]
        assert len(locks) == 1, node.log()
        assert 'address="127.0.0.1"' in locks[0] and "cooldown_secs=300" in locks[0], locks[0]
    finally:
        node.kill()


def run_serve(marlith_bin, tmp_path, *extra):
    env = node_env(tmp_path)
    return subprocess.run([marlith_bin, "serve", "--data-dir", str(tmp_path / "d"), "--bind-addr",
                           f"127.0.0.1:{free_port()}", *extra], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=20)


def test_proxy_enabled_is_said_only_once_the_upstream_is_accepted(marlith_bin, tmp_path):
    r = run_serve(marlith_bin, tmp_path, "--proxy-upstream", "http://127.0.0.1:9/simple/")
    assert r.returncode == 1 and "--allow-insecure-upstream" in r.stderr, r.stderr
    assert "proxy enabled" not in r.stderr, r.stderr
    node = logged_node(marlith_bin, tmp_path / "ok", "--proxy-upstream", "http://127.0.0.1:9/simple/",
                       "--allow-insecure-upstream")
    try:
        assert wait_for(lambda: "proxy enabled" in node.log(), 5), node.log()
        assert 'upstream="http://127.0.0.1:9/simple/"' in node.log()
    finally:
        node.kill()


@pytest.mark.parametrize("status,reason,heading_words", [
    ("quarantined", "malware reported by the OSV feed", "This project is quarantined: "),
    ("archived", "moved to opdemo-two", "This project is archived: "),
    ("deprecated", None, "This project is deprecated."),
])
def test_the_project_page_says_its_status(marlith_bin, tmp_path, dists, status, reason, heading_words):
    node = logged_node(marlith_bin, tmp_path)
    try:
        assert twine(node, dists).returncode == 0
        assert wait_for(lambda: len((project_files(node, PKG) or {}).get("files", [])) == 2, 5)
        doc = {"status": status}
        if reason:
            doc["reason"] = reason
        code, body = admin_call(node, "POST", f"/project/{PKG}/status", json.dumps(doc).encode())
        assert code < 300, body
        assert wait_for(lambda: (project_files(node, PKG) or {}).get("project-status", {}).get("status") == status, 5)
        want = heading_words + (reason or "")
        assert wait_for(lambda: want in get(node, f"/project/{PKG}/")[1].decode(), 5)
        r = subprocess.run(["curl", "-sS", "-o", "-", "-w", "\n%{http_code}", node.url(f"/project/{PKG}/")],
                           capture_output=True, text=True, timeout=30)
        page, _, code = r.stdout.rpartition("\n")
        assert code == "200", r.stdout
        assert "holds no project" not in page
        files_listed = dists[0].name in page
        assert files_listed == (status != "quarantined"), page
        if status == "quarantined":
            assert "(its files are not listed)" in page
        dom = chromium(node, tmp_path, f"/project/{PKG}/")
        assert want in dom and 'id="project-status"' in dom, dom
    finally:
        node.kill()


def test_a_misspelled_option_suggests_the_nearest(marlith_bin, tmp_path):
    for typed, tip in (("--datadir", "--data-dir"), ("--port", "--bind-addr"), ("--bukets", "--buckets")):
        r = subprocess.run([marlith_bin, "serve", typed, "x"], cwd=tmp_path, capture_output=True, text=True,
                           timeout=20, env={"HOME": str(tmp_path), "PATH": os.environ["PATH"]})
        assert r.returncode == 2, r.stderr
        assert r.stderr.startswith(f"error: unexpected argument '{typed}' found\n\n"
                                   f"  tip: a similar argument exists: '{tip}'\n\nUsage: "), r.stderr


def test_scripts_serve_resolves_dir_from_where_it_is_run(marlith_bin, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    env = marlith_env(tmp_path, MARLITH_SERVE_DRY_RUN="1")
    script = str(ROOT / "scripts" / "serve")
    port = free_port()
    cases = [
        (["./mydata", "--bind-addr", f"127.0.0.1:{port}"], ["--data-dir", "./mydata", "--bind-addr"]),
        # Without DIR the options may come first; the default directory is ./data where it is run.
        (["--bind-addr", f"127.0.0.1:{port}"], ["--data-dir", "./data", "--bind-addr"]),
        (["--bind-addr", f"127.0.0.1:{port}", "--data-dir", "other"], ["--bind-addr", f"127.0.0.1:{port}",
                                                                         "--data-dir", "other"]),
    ]
    for args, want in cases:
        r = subprocess.run([script, *args], cwd=elsewhere, env=env, capture_output=True, text=True, timeout=20)
        assert r.returncode == 0, r.stderr
        line = r.stdout.strip()
        # Nothing is built: the command is printed, run from the caller's directory.
        assert line.startswith(f"cd {elsewhere} && {ROOT}/build/marlith serve "), line
        assert line.split(" && ", 1)[1].split()[2:2 + len(want)] == want, line
    # Run as printed (with the binary under test), it serves ./mydata of the caller's directory.
    r = subprocess.run([script, "./mydata", "--bind-addr", f"127.0.0.1:{port}"], cwd=elsewhere, env=env,
                       capture_output=True, text=True, timeout=20)
    argv = r.stdout.strip().split(" && ", 1)[1].split()
    env.pop("MARLITH_SERVE_DRY_RUN")
    env["MARLITH_ADVISORY_FEED"] = ""
    proc = spawn(marlith_bin, *argv[1:], cwd=elsewhere, env=env, text=True)
    try:
        assert wait_for(lambda: (elsewhere / "mydata" / "simple").exists(), 10)
        assert not (ROOT / "mydata").exists()
        assert wait_for(lambda: listening(port), 10)
    finally:
        proc.kill()
        proc.communicate()


@pytest.mark.parametrize("args, env, config, needle", [
    (["serve", "--bind-addr", " 127.0.0.1:1"], {}, None, "could not resolve to any address (--bind-addr ' 127.0.0.1:1')"),
    (["serve"], {"MARLITH_DATA_DIR": ""}, None, "the data directory is empty (--data-dir, MARLITH_DATA_DIR"),
    (["verify-index"], {"MARLITH_DATA_DIR": ""}, None, "the data directory is empty"),
    (["serve"], {}, '[serve]\nadmin-pass = "x"\n',
     "credentials are never read from marlith.toml: set MARLITH_ADMIN_PASS (or --admin-pass)"),
    (["serve"], {}, '[serve]\nbind_addr = "127.0.0.1:1"\n', "; did you mean `bind-addr`?"),
    (["serve"], {}, "[serve]\nbucket = 2024-01-01\n",
     "invalid type: map, expected a map (a date or time written without quotes; write it as a string)"),
    (["serve"], {}, 'private-patterns-from = "missing.txt"\n',
     "private-patterns-from in the configuration file names {conf}/missing.txt (a relative path there is taken next "
     "to that file)"),
    (["serve"], {}, '[serve.bucket."s3://a"]\nenv-prefix = "P_"\n',
     "Valid buckets: (none: no --buckets are configured"),
])
def test_start_up_refusals_say_what_to_change(marlith_bin, tmp_path, args, env, config, needle):
    full = node_env(tmp_path, **env)
    conf = tmp_path / "conf"
    conf.mkdir()
    extra = []
    if config is not None:
        (conf / "marlith.toml").write_text(config)
        extra = ["--config", str(conf / "marlith.toml")]
    if "--bind-addr" not in args and args[0] == "serve":
        args = args + ["--bind-addr", f"127.0.0.1:{free_port()}"]
    r = subprocess.run([marlith_bin, *extra, *args], cwd=tmp_path, env=full, capture_output=True, text=True,
                       timeout=30)
    assert r.returncode == 1, r.stderr
    assert needle.format(conf=conf) in r.stderr, r.stderr


def test_a_clf_access_log_keeps_stdout_to_itself_and_sigterm_says_so(marlith_bin, tmp_path):
    node = Server(marlith_bin, tmp_path, "--access-log", "--access-log-format", "clf", log_path=tmp_path / "serve.log",
                  out_path=tmp_path / "access.log")
    try:
        assert status_of(node, "/simple/") == 200
        assert wait_for(lambda: "GET /simple/ " in (tmp_path / "access.log").read_text(), 5)
        node.proc.send_signal(signal.SIGTERM)
        node.proc.wait(timeout=30)
        out = (tmp_path / "access.log").read_text()
        log = node.log()
    finally:
        node.kill()
    # Every line of standard output is an access line; the banner went to standard error.
    assert out and all('"GET /simple/ HTTP/1.1" 200' in l for l in out.splitlines()), out
    assert "marlith" in log and "ready" in log, log
    assert ("read-only (set --admin-user / --uploader-user to enable), each with its password "
            "(MARLITH_ADMIN_PASS / MARLITH_UPLOADER_PASS)") in log, log
    assert "shutting down on SIGTERM" in log and "Ctrl-C" not in log, log


def test_the_installed_unit_names_the_installed_binary(marlith_bin, tmp_path):
    build = pathlib.Path(marlith_bin).parent
    if not (build / "cmake_install.cmake").exists():
        pytest.skip("skipped: the binary under test is not in a build tree")
    prefix = tmp_path / "opt" / "marlith"
    r = subprocess.run(["cmake", "--install", str(build), "--prefix", str(prefix)], capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    unit = (prefix / "share" / "doc" / "marlith" / "marlith.service").read_text()
    exec_start = next(l for l in unit.splitlines() if l.startswith("ExecStart="))
    assert exec_start.startswith(f"ExecStart={prefix}/bin/marlith serve "), exec_start
    assert "/usr/local" not in unit and "--config /etc/marlith.toml" in unit
    # Its opening comment, with the prefix put in, says where the install put both.
    assert (f"puts the binary in {prefix}/bin and this file\n# in {prefix}/share/doc/marlith/, both under the "
            "install's prefix") in unit, unit[:600]
    assert subprocess.run([exec_start.split("=", 1)[1].split()[0], "--version"], capture_output=True,
                          timeout=30).returncode == 0
