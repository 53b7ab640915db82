"""Download counters on the real binary: half-hour buckets in the stored segment, and
the statistics and the audit's download counts the same before and after the leader
folds a finished day."""
import datetime
import json
import shutil
import signal
import subprocess
import time
import urllib.request

import pytest

from support.nodes import Server, node_env, spawn
from support.waits import wait_until
from test_advisories import SNAPSHOT, export_zip, seed

ADMIN = ("admin", "admin-pass")
WHEEL = "vuln_pkg-1.0-py3-none-any.whl"


def get(server, path, user=None):
    cmd = ["curl", "-sS", "-o", "-", "-w", "\n%{http_code}"]
    if user:
        cmd += ["-u", ":".join(user)]
    r = subprocess.run(cmd + [server.url(path)], capture_output=True, timeout=20)
    assert r.returncode == 0, r.stderr
    body, _, code = r.stdout.rpartition(b"\n")
    return int(code), body


def audit_downloads(server, after):
    """vuln-pkg's downloads_30d from a report generated after `after` (Unix seconds)."""
    code, body = get(server, "/audit.json", ADMIN)
    if code != 200:
        return None
    report = json.loads(body)
    if report["generated_unix"] <= after:
        return None
    return next(row["downloads_30d"] for row in report["rows"] if row["package"] == "vuln-pkg")


def start(marlith_bin, tmp_path, data, feed, rollup_secs, log):
    return Server(marlith_bin, tmp_path, "--download-stats", "true", "--counters-resolution", "30m",
                  "--counters-flush-interval-secs", "1", "--counters-rollup-interval-secs", str(rollup_secs),
                  "--advisory-feed", str(feed), "--reconcile-interval-secs", "1",
                  "--admin-user", ADMIN[0], "--admin-pass", ADMIN[1], data=data, log_path=tmp_path / log)


def test_half_hour_buckets_and_a_fold_that_changes_no_number(marlith_bin, tmp_path):
    data = tmp_path / "data"
    seed(data)
    feed = tmp_path / "all.zip"
    feed.write_bytes(export_zip(SNAPSHOT))
    now = datetime.datetime.now(datetime.timezone.utc)
    today = now.strftime("%Y-%m-%d")
    old = (now - datetime.timedelta(days=2)).strftime("%Y-%m-%d")

    server = start(marlith_bin, tmp_path, data, feed, 3600, "first.log")
    try:
        wait_until(lambda: get(server, "/simple/vuln-pkg/")[0] == 200, "the project view")
        started = time.time()
        for _ in range(4):
            assert get(server, f"/files/vuln-pkg/{WHEEL}")[0] == 200
        ended = datetime.datetime.now(datetime.timezone.utc)
        segs = wait_until(lambda: sorted((data / "_counters" / "seg" / "downloads" / today).rglob("*")) and
                          [p for p in (data / "_counters" / "seg" / "downloads" / today).rglob("*") if p.is_file()],
                          "the flushed segment")
        labels = {f"{t.hour:02}:{t.minute // 30 * 30:02}" for t in (now, ended)}
        counted = {}
        for p in segs:
            doc = json.loads(p.read_bytes())
            assert list(doc) == ["resolution_secs", "buckets"] and doc["resolution_secs"] == 1800, doc
            assert set(doc["buckets"]) <= labels, doc
            for counts in doc["buckets"].values():
                for key, n in counts.items():
                    counted[key] = counted.get(key, 0) + n
        assert counted == {f"vuln-pkg/{WHEEL}": 4}
        # A finished day, flushed two days ago by another node in hour buckets.
        tag_dir = segs[0].parent.name
        planted = data / "_counters" / "seg" / "downloads" / old / tag_dir / "planted"
        planted.parent.mkdir(parents=True)
        planted.write_bytes(b'{"resolution_secs":3600,"buckets":{"09:00":{"vuln-pkg/%s":3,"big/big-1.0.tar.gz":5},'
                            b'"10:00":{"big/big-2.0.tar.gz":1}}}' % WHEEL.encode())
        want_days = {old: 9, today: 4}
        want_package = {"days": {old: {"1.0": 3}, today: {"1.0": 4}}, "metric": "downloads",
                        "package": "vuln-pkg", "total": 7}
        want_index = {"days": want_days, "metric": "downloads", "top": {"big": 6, "vuln-pkg": 7}, "total": 13}
        # The flush empties the node's statistics cache each second.
        wait_until(lambda: json.loads(get(server, "/stats/downloads")[1]) == want_index, "the live statistics")
        assert json.loads(get(server, "/stats/downloads/vuln-pkg")[1]) == want_package
        before = wait_until(lambda: audit_downloads(server, started) == 7 and 7, "the audit's count")
    finally:
        server.stop()

    server = start(marlith_bin, tmp_path, data, feed, 1, "second.log")
    try:
        fold = data / "_counters" / "day" / "downloads" / old / "1"
        wait_until(lambda: (fold / "merged").exists() and not planted.exists(), "the fold of the finished day")
        assert json.loads((fold / "summary" / "all").read_bytes()) == {"total": 9, "top": {"big": 6, "vuln-pkg": 3}}
        assert (fold / "merged").read_bytes() == planted_bytes_sorted(WHEEL)
        sweeps = server.log().count("reconcile: sweep complete")
        wait_until(lambda: json.loads(get(server, "/stats/downloads")[1]) == want_index, "the folded statistics")
        assert get(server, "/stats/downloads")[1] == json.dumps(want_index, separators=(",", ":")).encode()
        assert json.loads(get(server, "/stats/downloads/vuln-pkg")[1]) == want_package
        # An audit run after the fold finds the same count (and so keeps the stored report).
        wait_until(lambda: server.log().count("reconcile: sweep complete") >= sweeps + 2, "an audit after the fold")
        assert audit_downloads(server, 0) == before
    finally:
        server.stop()


def planted_bytes_sorted(wheel):
    return (b'{"resolution_secs":3600,"buckets":{"09:00":{"big/big-1.0.tar.gz":5,"vuln-pkg/%s":3},'
            b'"10:00":{"big/big-2.0.tar.gz":1}}}' % wheel.encode())


def fold_done(data, days):
    """Every day folded and the fold's own leftovers cleared: no live segment, no staged copy."""
    seg = data / "_counters" / "seg"
    live = [p for p in seg.rglob("*") if p.is_file()] if seg.exists() else []
    day = data / "_counters" / "day"
    staged = [p for p in day.rglob("*") if p.is_file() and "stage" in p.relative_to(day).parts] if day.exists() else []
    return not live and not staged and all((day / "downloads" / d / "1" / "merged").exists() for d in days)


def counter_files(data):
    root = data / "_counters"
    return {str(p.relative_to(root)): p.read_bytes() for p in root.rglob("*") if p.is_file()}


def test_a_rollup_cut_off_at_each_write_counts_each_day_once(marlith_bin, tmp_path):
    """The leader's roll-up of two finished days, aborted before each of its writes in
    turn; a clean node then finishes it. The statistics count every download once and
    the store ends with one fold per day."""
    base = tmp_path / "base"
    args = ["--download-stats", "true", "--counters-flush-interval-secs", "1", "--counters-rollup-interval-secs", "1",
            "--audit-on-boot", "false", "--transparency", "false", "--reconcile-interval-secs", "86400"]
    Server(marlith_bin, tmp_path, *args, data=base, log_path=tmp_path / "base.log").stop()
    now = datetime.datetime.now(datetime.timezone.utc)
    days = [(now - datetime.timedelta(days=n)).strftime("%Y-%m-%d") for n in (3, 2)]
    planted = {
        f"seg/downloads/{days[0]}/local/one": b'{"resolution_secs":1800,"buckets":{"10:30":{"a/a-1.0.tar.gz":2}}}',
        f"seg/downloads/{days[0]}/other/two": b'{"resolution_secs":86400,"buckets":{"00:00":{"a/a-1.0.tar.gz":1,'
                                              b'"b/b-1.0.tar.gz":4}}}',
        f"seg/downloads/{days[1]}/local/three": b'{"resolution_secs":3600,"buckets":{"23:00":{"b/b-2.0.tar.gz":1}}}',
    }
    for key, body in planted.items():
        p = base / "_counters" / key
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(body)
    want = {"days": {days[0]: 7, days[1]: 1}, "metric": "downloads", "top": {"a": 3, "b": 5}, "total": 8}
    want_files = {
        f"day/downloads/{days[0]}/1/merged": b'{"resolution_secs":1800,"buckets":{"00:00":{"a/a-1.0.tar.gz":1,'
                                             b'"b/b-1.0.tar.gz":4},"10:30":{"a/a-1.0.tar.gz":2}}}',
        f"day/downloads/{days[0]}/1/summary/all": b'{"total":7,"top":{"a":3,"b":4}}',
        f"day/downloads/{days[1]}/1/merged": planted[f"seg/downloads/{days[1]}/local/three"],
        f"day/downloads/{days[1]}/1/summary/all": b'{"total":1,"top":{"b":1}}',
    }
    env = node_env(tmp_path)
    cut_in_rollup = set()
    for n in range(80):
        data = tmp_path / f"n{n}"
        shutil.copytree(base, data)
        log = tmp_path / f"n{n}.log"
        with open(log, "w") as err:
            proc = spawn(marlith_bin, "serve", "--data-dir", str(data), "--bind-addr", "127.0.0.1:0", *args,
                         cwd=tmp_path, env={**env, "MARLITH_FAULT_ABORT_AFTER_WRITES": str(n)}, stderr=err)
            deadline = time.monotonic() + 20
            while proc.poll() is None and not fold_done(data, days) and time.monotonic() < deadline:
                time.sleep(0.05)
            finished = proc.poll() is None
            if finished:
                proc.send_signal(signal.SIGINT)
            proc.wait(timeout=20)
        if finished:
            assert fold_done(data, days), log.read_text()[-3000:]
            assert counter_files(data) == want_files
            break
        cut = [line for line in log.read_text().splitlines() if line.startswith("fault injection: aborting before")]
        assert cut, log.read_text()[-3000:]
        if "_counters/" in cut[-1]:
            cut_in_rollup.add(cut[-1])
        clean = Server(marlith_bin, tmp_path, *args, data=data, log_path=tmp_path / f"n{n}-clean.log")
        try:
            wait_until(lambda: fold_done(data, days), f"the fold after a cut at {n}")
            got = wait_until(lambda: (lambda b: b if json.loads(b) == want else None)(get(clean, "/stats/downloads")[1]),
                             f"the statistics after a cut at {n}")
            assert json.loads(got) == want
        finally:
            clean.stop()
        assert counter_files(data) == want_files, cut[-1]
        shutil.rmtree(data)
    else:
        pytest.fail("the roll-up never finished")
    # Cut before staging, deleting, summarising and committing alike.
    assert any("stage/" in c for c in cut_in_rollup) and any("/merged" in c for c in cut_in_rollup), cut_in_rollup
    assert any("summary/" in c for c in cut_in_rollup) and any("delete" in c for c in cut_in_rollup), cut_in_rollup


def test_stored_counts_that_would_wrap_stop_at_the_largest(marlith_bin, tmp_path):
    """Segments whose counts add past 2**64, on a finished day and on today: the fold
    stores the largest count, and every reader (the index and project statistics, the
    downloads page) answers it, not a sum that wrapped to a small number."""
    data = tmp_path / "data"
    now = datetime.datetime.now(datetime.timezone.utc)
    days = [(now - datetime.timedelta(days=n)).strftime("%Y-%m-%d") for n in (3, 0)]
    half = 2 ** 63
    for day in days:
        for node in ("one", "two"):
            p = data / "_counters" / "seg" / "downloads" / day / node / "s"
            p.parent.mkdir(parents=True)
            p.write_text('{"resolution_secs":86400,"buckets":{"00:00":{"w/w-1.0.tar.gz":%d}}}' % half)
    most = 2 ** 64 - 1
    server = Server(marlith_bin, tmp_path, "--download-stats", "true", "--counters-flush-interval-secs", "1",
                    "--counters-rollup-interval-secs", "1", "--audit-on-boot", "false", data=data,
                    log_path=tmp_path / "serve.log")
    try:
        fold = data / "_counters" / "day" / "downloads" / days[0] / "1"
        wait_until(lambda: (fold / "merged").exists(), "the fold of the finished day")
        assert (fold / "merged").read_text() == \
            '{"resolution_secs":86400,"buckets":{"00:00":{"w/w-1.0.tar.gz":%d}}}' % most
        assert (fold / "summary" / "all").read_text() == '{"total":%d,"top":{"w":%d}}' % (most, most)
        index = {"days": {days[0]: most, days[1]: most}, "metric": "downloads", "top": {"w": most}, "total": most}
        assert json.loads(get(server, "/stats/downloads")[1]) == index
        project = {"days": {days[0]: {"1.0": most}, days[1]: {"1.0": most}}, "metric": "downloads", "package": "w",
                   "total": most}
        assert json.loads(get(server, "/stats/downloads/w")[1]) == project
        assert f"<p>{most} downloads in the last 30 days.</p>".encode() in get(server, "/downloads")[1]
    finally:
        server.stop()


@pytest.mark.parametrize("extra, note", [
    ([], "Each node writes its counts every 300 s (--counters-flush-interval-secs): downloads since a node's "
         "last write show after its next."),
    (["--counters-flush-interval-secs", "60"], "Each node writes its counts every 60 s"),
    (["--download-stats", "false"], None),
])
def test_the_downloads_page_says_when_counts_appear(marlith_bin, tmp_path, extra, note):
    server = Server(marlith_bin, tmp_path, *extra)
    try:
        status, body = get(server, "/downloads/")
        assert status == 200
        text = body.decode()
        if note:
            assert "0 downloads in the last 30 days." in text and note in text, text[-1500:]
        else:
            assert "writes its counts" not in text, text[-1500:]
    finally:
        server.kill()


def stored_download_counts(data):
    """Every download count the node's segments hold, summed."""
    total = 0
    for p in (data / "_counters" / "seg" / "downloads").rglob("*"):
        if p.is_file():
            for counts in json.loads(p.read_bytes())["buckets"].values():
                total += sum(counts.values())
    return total


def test_download_counts_in_a_crash_loop_lose_at_most_one_flush_interval(marlith_bin, tmp_path):
    """Nodes that each live a few seconds under download load and die by SIGKILL, every one
    starting on a backlog of change markers that keeps its worker busy for longer than it
    lives (the flush once waited for the pass). Each kill loses at most the counts of its last flush interval (here within two,
    for the slack of a loaded machine), and no download is counted twice."""
    import urllib.request

    data = tmp_path / "data"
    seed(data)
    interval = 1.0
    args = ["--download-stats", "true", "--counters-flush-interval-secs", "1", "--reconcile-interval-secs", "86400",
            "--audit-on-boot", "false", "--transparency", "false"]
    served = 0
    safe = 0  # served two intervals or more before its node's kill
    # Markers of projects that are not there: each costs the pass a little, and together
    # they outlast every life below.
    for i in range(30000):
        (data / "_dirty" / f"idle-{i}!{i}.commit").write_bytes(b"")
    for life in range(4):
        node = Server(marlith_bin, tmp_path, *args, data=data, log_path=tmp_path / f"life{life}.log")
        times = []
        try:
            end = time.monotonic() + 4 * interval
            while time.monotonic() < end:
                with urllib.request.urlopen(node.url(f"/files/vuln-pkg/{WHEEL}"), timeout=10) as r:
                    r.read()
                    if r.status == 200:
                        times.append(time.monotonic())
            busy = "processing dirty markers" in node.log()
        finally:
            killed = time.monotonic()
            node.kill()  # SIGKILL
        served += len(times)
        safe += sum(1 for t in times if t < killed - 2 * interval)
        print(f"life {life}: {len(times)} served, worker on its backlog: {busy}")
    counted = stored_download_counts(data)
    print(f"{served} served, {safe} before the last two intervals of a life, {counted} counted")
    assert served > 0
    assert counted <= served, "a download counted twice"
    assert counted >= safe, f"a kill lost more than its last interval: {counted} of {safe}"
