"""Helpers of the replication tests: a several-bucket `serve` and what each bucket holds."""
import hashlib
import time
import urllib.parse
import urllib.request

import s3_peer
# Moto and own_moto_or_skip stay importable from here for older tests.
from support.nodes import CREDS, MOTO_KEY, Moto, Server, own_moto_or_skip  # noqa: F401

KEY = MOTO_KEY
S3_ENV = {"AWS_ACCESS_KEY_ID": KEY[0], "AWS_SECRET_ACCESS_KEY": KEY[1], "AWS_EC2_METADATA_DISABLED": "true"}


def serve(marlith_bin, tmp_path, buckets, *extra, default_url, endpoints=None, log_name="serve.log", env=None):
    """`serve` over s3:// buckets (names), all on `default_url` unless `endpoints` maps a
    bucket name to its own endpoint (a per-bucket table in a configuration file)."""
    args = ["--buckets", ",".join(f"s3://{b}" for b in buckets), "--s3-endpoint-url", default_url,
            "--s3-force-path-style", "--repl-sweep-interval-secs", "1", *CREDS]
    if endpoints:
        conf = tmp_path / "marlith.toml"
        conf.write_text("".join(f'[serve.bucket."s3://{b}"]\nendpoint-url = "{u}"\nforce-path-style = true\n\n'
                                for b, u in endpoints.items()))
        args = ["--config", str(conf), *args]
    return Server(marlith_bin, tmp_path, *args, *extra, env_extra={**S3_ENV, **(env or {})},
                  log_path=tmp_path / log_name)


class TwoMotoBuckets:
    """Two moto_servers of a test's own with one bucket on each: `a` on `m1` (the nodes'
    default endpoint) and `b` on `m2` (its own endpoint, from a configuration file), so
    that either store can be stopped or paused alone. A context manager: both stores stop
    on the way out."""

    def __init__(self, tmp_path, labels=("a", "b")):
        self.tmp_path = tmp_path
        self.m1 = own_moto_or_skip(tmp_path)
        self.m2 = None
        try:
            self.m2 = Moto(tmp_path)
            self.a, self.b = s3_peer.new_bucket(self.m1.info, labels[0]), s3_peer.new_bucket(self.m2.info, labels[1])
        except BaseException:
            self.stop()
            raise

    def serve(self, marlith_bin, *extra, log_name="serve.log", env=None):
        """A node over `a,b` in that order."""
        return serve(marlith_bin, self.tmp_path, [self.a, self.b], *extra, default_url=self.m1.info[0],
                     endpoints={self.b: self.m2.info[0]}, log_name=log_name, env=env)

    def stop(self):
        for m in (self.m1, self.m2):
            if m:
                m.stop()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()


def get_object(info, bucket, key):
    """The object's bytes, or None when the store answers anything but 200. moto lets two
    create-only writes of one large object both through (its check is not atomic with its
    store), and the later write closes the earlier object's buffer under a reader, which gets
    a 500: a copy a node may still be repeating is read again rather than taken for absent."""
    for _ in range(10):
        status, _, body = s3_peer.call(info, "GET", f"/{bucket}/{urllib.parse.quote(key)}")
        if status != 500:
            break
        time.sleep(0.5)
    return body if status == 200 else None


def put_object(info, bucket, key, body):
    # A typed body: urllib would label it a form, which moto then parses away.
    url = f"{info[0]}/{bucket}/{urllib.parse.quote(key)}"
    headers = s3_peer._sign("PUT", url, info[1], info[2], body)
    headers["Content-Type"] = "application/octet-stream"
    with urllib.request.urlopen(urllib.request.Request(url, data=body, method="PUT", headers=headers),
                                timeout=20) as r:
        assert r.status == 200


def delete_object(info, bucket, key):
    status, _, answer = s3_peer.call(info, "DELETE", f"/{bucket}/{urllib.parse.quote(key)}")
    assert status == 204, answer


def package_objects(info, bucket, project):
    """Key -> bytes of everything under packages/{project}/ (bytes compared, not tags)."""
    prefix = f"packages/{project}/"
    return {k[len(prefix):]: get_object(info, bucket, k) for k in s3_peer.keys(info, bucket, prefix)}


def repl_notes(info, bucket):
    return [k for k in s3_peer.keys(info, bucket, "_repl/") if "!" in k.rsplit("/", 1)[-1]]


def sha256(data):
    return hashlib.sha256(data).hexdigest()
