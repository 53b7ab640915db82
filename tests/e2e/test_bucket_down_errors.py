"""One bucket of two down, with the real binary on two moto_servers: the audit and the
replication loops that keep failing on it say so in one ERROR line per bucket and pass,
naming the bucket and the count, not once per shard, per project or per walk."""
import collections
import datetime
import re
import time

import pytest

from replication_peers import TwoMotoBuckets, get_object
from support.clients import twine
from support.dists import small_wheel
from support.waits import wait_for

# Names over many audit shards (a shard is a name's first character).
PROJECTS = [f"{c}-down" for c in "0369adgjmpsvy"]
WINDOW = 15  # seconds watched with the bucket down
# Two lines of one message for one bucket closer than this belong to one pass: a pass
# that fails on a bucket that is down fails its shards, projects or walks within moments
# of each other (0.02 s apart, seen), while the audit and the reconcile start their next
# pass RECONCILE seconds after the last one began, and the drain and the dirty pass a tick
# after the last one ended. (A reconcile every second ran back to back: 0.09 s apart.)
ONE_PASS = 0.5
RECONCILE = "5"
LINE = re.compile(r"^(\S+Z)\s+ERROR\s+(\S+?):?\s+(.*?)((?:\s+\w+=.*)?)$")


def errors_of(lines):
    """(time, message, fields) of each ERROR line."""
    out = []
    for line in lines:
        m = LINE.match(line)
        if m:
            when = datetime.datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S.%fZ").timestamp()
            out.append((when, m.group(3), m.group(4)))
    return out


def repeats_within_a_pass(errors, buckets):
    """Lines that repeat an earlier line's message about the same bucket within one pass."""
    last, repeated = {}, []
    for when, message, fields in errors:
        for bucket in (b for b in buckets if b in fields):
            key = (message, bucket)
            if key in last and when - last[key] < ONE_PASS:
                repeated.append((message, bucket, round(when - last[key], 3)))
            last[key] = when
    return repeated


@pytest.mark.parametrize("down", [0, 1], ids=["first-down", "second-down"])
@pytest.mark.parametrize("mode", ["refuses", "hangs"])
def test_one_bucket_down_logs_one_error_per_bucket_and_pass(marlith_bin, tmp_path, mode, down):
    """Projects over many shards are on both buckets; a node starts (its audit on boot
    runs against the first bucket) and one bucket stops answering (refused, or hung) as
    soon as the node leads. Over the next seconds the log says the bucket is down, every
    ERROR line names the bucket it is about, none is a project's own, and no message
    repeats for a bucket within a pass."""
    with TwoMotoBuckets(tmp_path, ("da", "db")) as two:
        dist = tmp_path / "dist"
        dist.mkdir()
        wheels = [small_wheel(dist, p, "1.0") for p in PROJECTS]
        node = two.serve(marlith_bin)
        try:
            r = twine(node, wheels)
            assert r.returncode == 0, r.stdout + r.stderr
            last = f"packages/{PROJECTS[-1]}/{wheels[-1].name}.meta.json"
            assert wait_for(lambda: get_object(two.m2.info, two.b, last) is not None, 30)
        finally:
            node.kill()
        node = two.serve(marlith_bin, "--reconcile-interval-secs", RECONCILE, log_name="serve2.log")
        try:
            # Leading (a lease acquired, or taken back from the first node): the audit on boot begins.
            assert wait_for(lambda: "marlith::lease: lease" in node.log(), 20, interval=0.01), node.log()
            store = (two.m1, two.m2)[down]
            (store.stop if mode == "refuses" else store.pause)()
            since = len(node.log().splitlines())
            time.sleep(WINDOW)
            lines = node.log().splitlines()[since:]
        finally:
            node.kill()
    errors = errors_of(lines)
    buckets = [f"s3://{two.a}", f"s3://{two.b}"]
    print(f"\n{mode} {down}: {len(errors)} ERROR lines")
    for (message, fields), n in collections.Counter((m, f[:120]) for _, m, f in errors).most_common():
        print(f"  {n:4}  {message}  {fields}")
    down_bucket = buckets[down]
    assert any(down_bucket in l for l in lines if " WARN " in l or " ERROR " in l), "nothing said the bucket was down"
    assert not [e for e in errors if " package=" in e[2]], "a line per project"
    assert all(any(b in e[2] for b in buckets) for e in errors), "a line that names no bucket"
    assert not repeats_within_a_pass(errors, buckets), repeats_within_a_pass(errors, buckets)


# The loops that meet a lasting failure every second; each says so once per bucket and
# change, then every few minutes.
LASTING = ("replicate: destination drain failed", "replicate: destination denylist reconcile failed",
           "replicate: destination rebuilds failed; markers retained", "worker tick failed",
           "bucket configuration/auth alarms (selection unchanged)", "bucket health probe alarm (selection unchanged)")


def test_a_bucket_that_refuses_listings_is_logged_once_not_every_second(marlith_bin, tmp_path):
    """The second bucket refuses only listings (403): the destination drain fails on it
    every second and its alarms come every pass. Over 20 s each of those messages is
    written once for it, not once a second."""
    from replication_peers import serve
    from store_proxy import HoldRelay

    with TwoMotoBuckets(tmp_path, ("la", "lb")) as two:
        relay = HoldRelay(two.m2.info[0])
        node = serve(marlith_bin, tmp_path, [two.a, two.b], default_url=two.m1.info[0],
                     endpoints={two.b: relay.url})
        try:
            assert wait_for(lambda: "marlith::lease: lease" in node.log(), 20, interval=0.05), node.log()
            relay.refuse("list-type=2")
            since = len(node.log().splitlines())
            time.sleep(20)
            lines = node.log().splitlines()[since:]
        finally:
            node.kill()
            relay.close()
    errors = errors_of(lines)
    counts = collections.Counter(m for _, m, f in errors if m in LASTING)
    print(f"\n{len(errors)} ERROR lines: {counts}")
    assert counts, "the refused listings were never logged"
    assert all(n == 1 for n in counts.values()), counts
