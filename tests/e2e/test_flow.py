"""Publish, then install: twine uploads, the worker rebuilds the views, pip installs."""
import concurrent.futures
import json
import os
import pathlib
import shutil
import subprocess
import sys
import time

import pytest

# ADMIN and UP stay importable from here for older tests.
from support.clients import ADMIN, UP, admin_call, get, project_files, twine  # noqa: F401
from support.dists import PY, build_project, small_wheel
from support.nodes import CREDS, Server
from support.waits import wait_for


@pytest.fixture
def node(marlith_bin, tmp_path):
    s = Server(marlith_bin, tmp_path, *CREDS)
    yield s
    s.kill()


def test_upload_then_pip_install(node, tmp_path):
    files = build_project(tmp_path, "flowpkg", "1.0.0")
    r = twine(node, files)
    assert r.returncode == 0, r.stdout + r.stderr
    acked = time.monotonic()
    assert wait_for(lambda: (project_files(node, "flowpkg") or {}).get("files"), 2.5), "not in the index"
    assert time.monotonic() - acked < 2.5
    target = tmp_path / "target"
    r = subprocess.run([PY, "-m", "pip", "install", "--no-cache-dir", "--disable-pip-version-check",
                        "--index-url", node.url("/simple/"), "--target", str(target), "flowpkg==1.0.0"],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    assert (target / "flowpkg" / "__init__.py").read_text() == "VERSION = '1.0.0'\n"
    status, root = get(node, "/simple/", "application/vnd.pypi.simple.v1+json")
    assert status == 200 and "flowpkg" in [p["name"] for p in json.loads(root)["projects"]]


def test_yank_delete_and_status_show_within_a_tick(node, tmp_path):
    files = build_project(tmp_path, "flowpkg", "2.0.0")
    assert twine(node, files).returncode == 0
    assert wait_for(lambda: len((project_files(node, "flowpkg") or {}).get("files", [])) == 2, 3)
    wheel = next(f.name for f in files if f.name.endswith(".whl"))
    sdist = next(f.name for f in files if f.name.endswith(".tar.gz"))

    assert admin_call(node, "POST", f"/files/flowpkg/{wheel}/yank", b"broken")[0] == 200
    def yanked():
        page = project_files(node, "flowpkg") or {}
        return any(f["filename"] == wheel and f.get("yanked") == "broken" for f in page.get("files", []))
    assert wait_for(yanked, 2.5)

    assert admin_call(node, "DELETE", f"/files/flowpkg/{sdist}")[0] == 204
    assert wait_for(lambda: [f["filename"] for f in (project_files(node, "flowpkg") or {}).get("files", [])]
                    == [wheel], 2.5)

    body = json.dumps({"status": "archived", "reason": "done"}).encode()
    assert admin_call(node, "POST", "/project/flowpkg/status", body)[0] == 200
    assert wait_for(lambda: ((project_files(node, "flowpkg") or {}).get("project-status") or {}).get("status")
                    == "archived", 2.5)


def test_project_page_offers_the_newest_version_not_wholly_yanked(node, tmp_path):
    for version in ("1.1", "2.0"):
        assert twine(node, build_project(tmp_path, "pagepkg", version)).returncode == 0
    assert wait_for(lambda: len((project_files(node, "pagepkg") or {}).get("files", [])) == 4, 5)
    for f in project_files(node, "pagepkg")["files"]:
        if "-2.0" in f["filename"]:
            assert admin_call(node, "POST", f"/files/pagepkg/{f['filename']}/yank", b"withdrawn")[0] == 200
    assert wait_for(lambda: all(f.get("yanked") for f in project_files(node, "pagepkg")["files"]
                                if "-2.0" in f["filename"]), 5)
    # What pip takes without a pin is what the page heads and offers to install.
    target = tmp_path / "pip"
    r = subprocess.run([PY, "-m", "pip", "download", "--no-deps", "--no-cache-dir", "--disable-pip-version-check",
                        "--index-url", node.url("/simple/"), "-d", str(target), "pagepkg"],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert all("-1.1" in p.name for p in target.iterdir()), sorted(p.name for p in target.iterdir())

    def page():
        status, body = get(node, "/project/pagepkg/")
        return body.decode() if status == 200 else ""
    assert wait_for(lambda: "<h1>pagepkg 1.1</h1>" in page(), 5), page()
    text = page()
    assert "pagepkg==1.1</code>" in text and "pagepkg==2.0" not in text, text
    # The withdrawn version stays listed, marked.
    assert '<li class="y"><a href="/project/pagepkg/2.0/">2.0</a> (yanked)</li>' in text, text
    assert '<li><a href="/project/pagepkg/1.1/">1.1</a></li>' in text, text


def test_parallel_uploads_through_three_nodes_reach_the_root_views(marlith_bin, tmp_path):
    nodes = [Server(marlith_bin, tmp_path, *CREDS, "--lease-ttl-secs", "2") for _ in range(3)]
    try:
        wheels = [(i, small_wheel(tmp_path, f"multi-{i}", "1.0")) for i in range(9)]
        with concurrent.futures.ThreadPoolExecutor(9) as pool:
            results = list(pool.map(lambda w: twine(nodes[w[0] % 3], [w[1]]), wheels))
        for r in results:
            assert r.returncode == 0, r.stdout + r.stderr
        wanted = {f"multi-{i}" for i in range(9)}

        def listed(node):
            status, body = get(node, "/simple/", "application/vnd.pypi.simple.v1+json")
            return status == 200 and wanted <= {p["name"] for p in json.loads(body)["projects"]}
        for node in nodes:
            assert wait_for(lambda: listed(node), 10), "not every upload reached the root views"
    finally:
        for node in nodes:
            node.kill()
