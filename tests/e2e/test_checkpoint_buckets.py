"""The checkpoint chain over two s3:// buckets with the real binary on moto_server: while
the second bucket is gone no link is written on the first alone, and the deferral is
counted (the carried files' later link is a unit case)."""
import s3_peer
from replication_peers import serve
from support.clients import get, twine
from support.dists import big_wheel
from support.nodes import Moto, own_moto_or_skip
from support.waits import wait_for

CHAIN = "_transparency/chain/"


def links(info, bucket):
    try:
        return sorted(s3_peer.keys(info, bucket, CHAIN))
    except OSError:
        return None


def deferrals(node):
    code, body = get(node, "/metrics")
    if code != 200:
        return 0
    for line in body.decode().splitlines():
        if line.startswith("marlith_chain_checkpoint_deferrals_total "):
            return float(line.split()[1])
    return 0


def test_checkpoint_defers_while_a_bucket_is_down(marlith_bin, tmp_path):
    m1 = own_moto_or_skip(tmp_path)
    m2 = Moto(tmp_path)
    try:
        a, b = s3_peer.new_bucket(m1.info, "ca"), s3_peer.new_bucket(m2.info, "cb")
        node = serve(marlith_bin, tmp_path, [a, b], "--reconcile-interval-secs", "1", "--fanout-grace-secs", "1",
                     default_url=m1.info[0], endpoints={b: m2.info[0]})
        try:
            r = twine(node, [big_wheel(tmp_path, "chainpkg", 0, "1.0")])
            assert r.returncode == 0, r.stdout + r.stderr
            assert wait_for(lambda: links(m1.info, a) and links(m1.info, a) == links(m2.info, b), 60), node.log()
            before = links(m1.info, a)

            m2.restart_empty()  # the second bucket deleted
            r = twine(node, [big_wheel(tmp_path, "chainpkg", 0, "2.0")])
            assert r.returncode == 0, r.stdout + r.stderr
            assert wait_for(lambda: deferrals(node) >= 1, 60), node.log()
            assert links(m1.info, a) == before, node.log()
        finally:
            node.kill()
    finally:
        m1.stop()
        m2.stop()
