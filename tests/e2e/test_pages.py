"""The project and release pages of the real binary, read with curl, headless Chromium
and pip: the advisory panel of the version shown, the heading `pip install` agrees
with, and the audit page's account of the advisory data in effect."""
import subprocess

from support.clients import ADMIN, UP, chromium, pip_install, twine
from support.dists import export_zip, small_wheel
from support.nodes import CREDS, Server
from support.waits import wait_for


FEED = [
    {"id": "GHSA-aaaa-bbbb-cccc", "modified": "2026-01-01T00:00:00Z", "summary": "Range <b>flaw</b>",
     "database_specific": {"severity": "HIGH"},
     "affected": [{"package": {"ecosystem": "PyPI", "name": "range.proj"},
                   "ranges": [{"type": "ECOSYSTEM", "events": [{"introduced": "1.0"}, {"fixed": "2.0"}]}]}]},
    {"id": "MAL-2026-0003", "modified": "2026-01-02T00:00:00Z", "summary": "Malicious code in RANGE_MAL",
     "affected": [{"package": {"ecosystem": "PyPI", "name": "RANGE_MAL"}, "versions": ["1.5"]}]},
]


def curl(server, path, user=None):
    cmd = ["curl", "-sS", "-o", "-", "-w", "\n%{http_code}"]
    if user:
        cmd += ["-u", f"{user[0]}:{user[1]}"]
    r = subprocess.run(cmd + [server.url(path)], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    body, _, code = r.stdout.rpartition("\n")
    return int(code), body


def upload(server, tmp_path, project, version):
    dist = tmp_path / "dist"
    dist.mkdir(exist_ok=True)
    r = twine(server, [small_wheel(dist, project, version)])
    assert r.returncode == 0, r.stdout + r.stderr


def test_advisory_panel_on_project_and_release_pages(marlith_bin, tmp_path):
    feed = tmp_path / "all.zip"
    feed.write_bytes(export_zip(FEED))
    s = Server(marlith_bin, tmp_path, *CREDS, "--advisory-feed", str(feed), "--malware-block", "false")
    try:
        upload(s, tmp_path, "range_proj", "1.5")
        upload(s, tmp_path, "range_proj", "2.0")
        upload(s, tmp_path, "RANGE_MAL", "1.5")
        assert wait_for(lambda: curl(s, "/project/range-proj/2.0/")[0] == 200, timeout=30)
        assert wait_for(lambda: curl(s, "/project/range-mal/1.5/")[0] == 200, timeout=30)
        # The feed loads on its own schedule; the page shows the panel once it is installed.
        assert wait_for(lambda: "GHSA-aaaa-bbbb-cccc" in curl(s, "/project/range-proj/1.5/")[1], timeout=30)
        code, body = curl(s, "/project/range-proj/1.5/")
        assert code == 200
        assert ("<tr><td><code>GHSA-aaaa-bbbb-cccc</code></td><td>Range &lt;b&gt;flaw&lt;/b&gt;</td><td>HIGH</td>"
                "<td>&gt;= 1.0, &lt; 2.0</td><td>2.0</td></tr>") in body, body
        code, body = curl(s, "/project/range-mal/1.5/")
        assert code == 200 and "<code>MAL-2026-0003</code>" in body, body
        # The version no record affects shows nothing extra, and neither does the project page heading it.
        for path in ("/project/range-proj/2.0/", "/project/range-proj/"):
            code, body = curl(s, path)
            assert code == 200 and "Advisories" not in body, body
        dom = chromium(s, tmp_path, "/project/range-proj/1.5/")
        assert '<h2 id="advisories">Advisories</h2>' in dom, dom
        assert "Range &lt;b&gt;flaw&lt;/b&gt;" in dom and "<b>flaw</b>" not in dom, dom
        assert "MAL-2026-0003" in chromium(s, tmp_path, "/project/range-mal/1.5/")
        # The audit page names the snapshot in effect and what it leaves out.
        code, audit = curl(s, "/audit", user=ADMIN)
        assert code == 200
        assert "Advisory snapshot in effect: the advisory feed&#39;s" in audit or \
            "Advisory snapshot in effect: the advisory feed's" in audit, audit
        assert "no advisory snapshot loaded yet" not in audit, audit
    finally:
        s.kill()


def test_heading_is_what_pip_installs(marlith_bin, tmp_path):
    s = Server(marlith_bin, tmp_path, *CREDS)
    try:
        for v in ("1.0", "1.1", "1.2", "2.0rc1"):
            upload(s, tmp_path, "demo", v)
        wheel = "demo-1.2-py3-none-any.whl"
        r = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-u",
                            f"{ADMIN[0]}:{ADMIN[1]}", s.url(f"/files/demo/{wheel}/yank")],
                           capture_output=True, text=True, timeout=30)
        assert r.stdout in ("200", "204"), r.stdout + r.stderr
        assert wait_for(lambda: "<h1>demo 1.1</h1>" in curl(s, "/project/demo/")[1], timeout=30)
        _, body = curl(s, "/project/demo/")
        assert "demo==1.1</code>" in body
        assert '<a href="/project/demo/2.0rc1/">2.0rc1</a> (pre-release)' in body, body
        _, release = curl(s, "/project/demo/1.2/")
        assert '<h1>demo 1.2 <span class="y">(yanked)</span></h1>' in release, release
        installed = pip_install(s, "demo", target=tmp_path / "site")
        assert installed.returncode == 0, installed.stdout + installed.stderr
        assert (tmp_path / "site" / "demo-1.1.dist-info").is_dir(), list((tmp_path / "site").iterdir())
    finally:
        s.kill()


def test_audit_page_with_feed_disabled_says_so(marlith_bin, tmp_path):
    s = Server(marlith_bin, tmp_path, *CREDS, "--advisory-feed", "")
    try:
        code, audit = curl(s, "/audit", user=ADMIN)
        assert code == 200
        assert "the advisory feed is disabled" in audit, audit
    finally:
        s.kill()
