"""`marlith sync` from a scripted source index into a real server: a project the
destination holds as private is left as it is, whatever the source lists or says of it,
and a listed file URL is fetched as listed."""
import json

from scripted_upstream import Project, Upstream, send
from support.clients import ADMIN, get, pip, project_files, twine
from support.dists import small_wheel
from support.nodes import CREDS, Server, run_marlith
from support.waits import wait_for

JSON = "application/vnd.pypi.simple.v1+json"


def sync(marlith_bin, cwd, source, destination, package):
    return run_marlith(marlith_bin, cwd, "sync", "--from", source.base, "--to", destination.url("/"),
                       "--admin-user", ADMIN[0], "--admin-pass", ADMIN[1], "--include-package", package,
                       "--exclude-newer", "", "--no-progress", timeout=120)


def page(upstream, project, status=None):
    """The project's page as the scripted source lists it, with a project status."""
    doc = json.loads(upstream.page_of(project))
    if status:
        doc["project-status"] = status
    return lambda h: send(h, 200, json.dumps(doc).encode(), JSON)


def test_a_mirror_sync_leaves_a_private_project_alone(marlith_bin, tmp_path):
    node = Server(marlith_bin, tmp_path, *CREDS)
    source = Upstream()
    try:
        mine = small_wheel(tmp_path, "alpha", "1.0")
        r = twine(node, [mine])
        assert r.returncode == 0, r.stdout + r.stderr
        sidecar = node.data / "packages" / "alpha" / f"{mine.name}.meta.json"
        before = sidecar.read_bytes()

        # A same-named public project: another file, and then another one that drops ours
        # (a yank "removed upstream" before) and quarantines the project.
        (tmp_path / "source").mkdir()
        theirs = small_wheel(tmp_path / "source", "alpha", "2.0")
        alpha = source.add(Project("alpha", files={theirs.name: theirs.read_bytes()}))
        for status in ({"status": "quarantined"}, None, {"status": "archived", "reason": "gone"}):
            alpha.page = page(source, alpha, status)
            run = sync(marlith_bin, tmp_path, source, node, "alpha")
            assert not (node.data / "packages" / "alpha" / ".project-status.json").exists(), status
            assert sidecar.read_bytes() == before, status
            assert get(node, f"/files/alpha/{mine.name}")[0] == 200
            assert source.count("/files/") == 0, source.requests
            # The conflict is reported, and the package counts as failed.
            assert run.returncode != 0, run.stderr
            assert "the destination holds 'alpha' as a private package" in run.stderr, run.stderr

        got = tmp_path / "got"
        r = pip("download", "--index-url", node.url("/simple/"), "--no-deps", "-d", str(got), "alpha", cwd=tmp_path)
        assert r.returncode == 0, r.stdout + r.stderr
        assert [p.name for p in got.iterdir()] == [mine.name]
        listed = project_files(node, "alpha")
        assert "project-status" not in listed or listed["project-status"]["status"] == "active", listed
        assert [(f["filename"], f.get("yanked", False)) for f in listed["files"]] == [(mine.name, False)]
    finally:
        source.close()
        node.kill()


def test_a_listed_url_is_fetched_as_listed(marlith_bin, tmp_path):
    """An encoded slash in a listed URL stays one segment: the source is asked for the
    resource it listed, and the copy arrives."""
    node = Server(marlith_bin, tmp_path, *CREDS)
    source = Upstream()
    try:
        wheel = small_wheel(tmp_path, "slashy", "1.0")
        # The scripted source serves /files/<project>/<file>: here the project "a%2Fb".
        source.add(Project("a%2Fb", files={wheel.name: wheel.read_bytes()}))
        slashy = source.add(Project("slashy", files={wheel.name: wheel.read_bytes()},
                                    listed={wheel.name: {"url": f"../../files/a%2Fb/{wheel.name}"}}))
        slashy.page = page(source, slashy)
        run = sync(marlith_bin, tmp_path, source, node, "slashy")
        assert run.returncode == 0, run.stderr
        assert ("GET", f"/files/a%2Fb/{wheel.name}") in source.requests, source.requests
        assert wait_for(lambda: [f["filename"] for f in (project_files(node, "slashy") or {}).get("files", [])]
                        == [wheel.name], 5)
    finally:
        source.close()
        node.kill()
