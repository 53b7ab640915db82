"""The advisory feed and the quarantined set on two s3:// buckets (moto_server): both are
written through to every bucket, and a copy lost from one bucket is seeded again."""
import json

import s3_peer
from replication_peers import delete_object, get_object, serve
from support.clients import ADMIN
from support.nodes import own_moto_or_skip
from support.waits import wait_for
from test_advisories import FeedSource, SNAPSHOT, export_zip, get

ZIP = "_advisories/osv-pypi.zip"
QUARANTINED = "_advisories/quarantined.json"


def test_feed_and_quarantined_set_reach_both_buckets(marlith_bin, tmp_path):
    source = FeedSource(export_zip(SNAPSHOT), "", {})
    m = own_moto_or_skip(tmp_path)
    try:
        a, b = s3_peer.new_bucket(m.info, "adv-a"), s3_peer.new_bucket(m.info, "adv-b")
        node = serve(marlith_bin, tmp_path, [a, b], "--advisory-feed", source.url, "--malware-block", "true",
                     "--reconcile-interval-secs", "1", default_url=m.info[0])
        try:
            # The blocking start-up load stored the fetched bytes; the first pass writes them through.
            assert get_object(m.info, a, ZIP) == source.archive
            assert wait_for(lambda: get_object(m.info, b, ZIP) == source.archive), node.log()
            delete_object(m.info, b, ZIP)
            assert wait_for(lambda: get_object(m.info, b, ZIP) == source.archive), "not re-seeded"

            status = json.dumps({"status": "quarantined"})
            assert get(node.url("/project/demo/status"), "POST", user=ADMIN, body=status)[0] == 200
            want = b'{"quarantined":["demo"],"marlith-epoch":1}'
            assert get_object(m.info, a, QUARANTINED) == want
            assert wait_for(lambda: get_object(m.info, b, QUARANTINED) == want)
            delete_object(m.info, b, QUARANTINED)
            assert wait_for(lambda: get_object(m.info, b, QUARANTINED) == want), "not re-seeded"
        finally:
            node.kill()
    finally:
        m.stop()
        source.close()
