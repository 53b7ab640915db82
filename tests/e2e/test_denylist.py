"""The [mirror] exclude list in a running node: a restart with another list reaches the
views within a few ticks, the enforced-denylist stamp records it, pip sees what the views
show, and verify-index agrees with serve."""
import json

from support import clients
from support.clients import get, twine
from support.dists import build_project
from support.nodes import CREDS, Server, run_marlith as run
from support.waits import wait_for


def page(node, path):
    code, body = get(node, path)
    return body.decode() if code == 200 else None


def views(node):
    """(files listed for exd, whether the root lists gone, whether gone's view answers)."""
    exd = page(node, "/simple/exd/") or ""
    root = page(node, "/simple/") or ""
    return ({v for v in ("1.0", "2.0") if f"exd-{v}.tar.gz" in exd}, "/simple/gone/" in root,
            page(node, "/simple/gone/") is not None)


def stamp(data):
    return json.loads((data / "_state" / "enforced-excludes.json").read_text())


def pip_download(node, tmp_path, spec):
    out = tmp_path / "dl"
    r = clients.pip_download(node, out, spec, extra=("--only-binary", ":all:"))
    return r.returncode, sorted(p.name for p in out.iterdir()) if out.exists() else []


def test_serve_enforces_a_changed_exclude_list(marlith_bin, tmp_path):
    files = build_project(tmp_path, "exd", "1.0") + build_project(tmp_path, "exd", "2.0")
    files += build_project(tmp_path, "gone", "1.0")
    data = tmp_path / "data"
    node = Server(marlith_bin, tmp_path, *CREDS, log_path=tmp_path / "serve1.log")
    try:
        r = twine(node, files)
        assert r.returncode == 0, r.stdout + r.stderr
        assert wait_for(lambda: views(node) == ({"1.0", "2.0"}, True, True), 30), node.log()
        node.stop()
    finally:
        node.kill()

    # Restarted with the list on the command line: exd keeps 1.0 only, gone leaves the root view.
    node = Server(marlith_bin, tmp_path, *CREDS, "--exclude-package", "exd>=2", "--exclude-package", "gone",
                  log_path=tmp_path / "serve2.log")
    try:
        assert wait_for(lambda: views(node) == ({"1.0"}, False, False), 30), node.log()
        assert stamp(data) == {"exd": [">=2"], "gone": ["*"]}
        assert pip_download(node, tmp_path, "exd") == (0, ["exd-1.0-py3-none-any.whl"])
        node.stop()
    finally:
        node.kill()
    config = tmp_path / "marlith.toml"
    config.write_text('[mirror]\nexclude-packages = ["exd>=2", "gone"]\n')
    for extra in (["--config", str(config)], []):  # the same list, or the stamp alone
        r = run(marlith_bin, tmp_path, *extra, "verify-index", "--data-dir", str(data))
        assert r.returncode == 0, (extra, r.stdout + r.stderr)

    # The list moved to marlith.toml without gone: gone comes back, the stamp follows.
    config.write_text('[mirror]\nexclude-packages = ["exd>=2"]\n')
    node = Server(marlith_bin, tmp_path, "--config", str(config), *CREDS, log_path=tmp_path / "serve3.log")
    try:
        assert wait_for(lambda: views(node) == ({"1.0"}, True, True), 30), node.log()
        assert stamp(data) == {"exd": [">=2"]}
        node.stop()
    finally:
        node.kill()
    r = run(marlith_bin, tmp_path, "--config", str(config), "verify-index", "--data-dir", str(data))
    assert r.returncode == 0, r.stdout + r.stderr
