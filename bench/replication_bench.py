#!/usr/bin/python3
"""Replication between two s3:// buckets on moto_server, on this machine.

Measured in the same run:
- the copy of one large artifact from bucket A to bucket B by the marker sweep (a
  `_repl/` note planted beside it on A), against `curl` GET from A piped into a `curl`
  PUT to B, and against `cp` of the same file on disk; the node's peak resident memory
  above its idle level for each size (flat in the size when the copy streams);
- the acknowledgement time of a 10 MiB upload with two buckets against one bucket
  (median of several uploads, each by `curl` to the legacy upload route).

  /usr/bin/python3 bench/replication_bench.py [--binary build/marlith] [--sizes-mib 256,1024] [--acks 5]
      [--before OTHER_BINARY]   (the same cases with an earlier build too, in the same run)

Starts its own moto_server processes; all traffic stays on 127.0.0.1.
"""
import argparse
import hashlib
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
from http_bench import free_port, start_marlith, stop, upload  # noqa: E402
from replication_peers import KEY, S3_ENV, Moto, put_object, stored_wheel  # noqa: E402
import s3_peer  # noqa: E402

UP = ("bench", "bench-secret")
SIGV4 = ["--aws-sigv4", "aws:amz:us-east-1:s3", "--user", f"{KEY[0]}:{KEY[1]}"]


def rss_kib(pid, field="RssAnon:"):
    """Resident anonymous memory (the file pages of a spool in the page cache are not
    the node's own)."""
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field):
            return int(line.split()[1])
    return 0


def random_file(path, mib):
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(os.urandom(1 << 20))
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(8 << 20):
            h.update(chunk)
    return h.hexdigest()


def curl_put_file(info, bucket, key, path):
    subprocess.run(["curl", "-sSf", *SIGV4, "-H", "Content-Type: application/octet-stream", "-T", str(path),
                    f"{info[0]}/{bucket}/{key}"], check=True, capture_output=True, timeout=900)


def serve(binary, tmp, name, buckets, endpoints):
    os.environ.update(S3_ENV)
    conf = tmp / f"{name}.toml"
    conf.write_text("".join(f'[serve.bucket."s3://{b}"]\nendpoint-url = "{u}"\nforce-path-style = true\n\n'
                            for b, u in endpoints.items()))
    port = free_port()
    proc = start_marlith(binary, str(tmp / f"{name}-data"), port, str(tmp / f"{name}.log"),
                         ["--config", str(conf), "--buckets", ",".join(f"s3://{b}" for b in buckets),
                          "--s3-force-path-style", "--repl-sweep-interval-secs", "1",
                          "--reconcile-interval-secs", "3600", "--audit-on-boot", "false",
                          "--uploader-user", UP[0], "--uploader-pass", UP[1], "--worker-interval-secs", "1"])
    return proc, port


def copy_case(binary, tmp, m1, m2, mib, n):
    a, b = s3_peer.new_bucket(m1.info, "bench-a"), s3_peer.new_bucket(m2.info, "bench-b")
    proc, _ = serve(binary, tmp, f"copy{n}", [a, b], {a: m1.info[0], b: m2.info[0]})
    try:
        src = tmp / f"big{n}.bin"
        digest = random_file(src, mib)
        name = f"benchrepl-{n}.0-py3-none-any.whl"
        key = f"packages/benchrepl/{name}"
        side = {"sha256": digest, "size": mib << 20, "version": f"{n}.0", "upload-time": "2026-01-01T00:00:00.000000Z",
                "upload-epoch-ms": 1767225600000, "yanked": False, "origin": "private"}
        put_object(m1.info, a, "packages/benchrepl/.origin", b'{"origin":"private","nonce":"' + b"0" * 32 + b'"}')
        curl_put_file(m1.info, a, key, src)
        put_object(m1.info, a, key + ".meta.json", json.dumps(side, separators=(",", ":")).encode())
        time.sleep(1.5)  # the node settles its idle footprint
        idle = rss_kib(proc.pid)
        peak = idle
        peak_file = rss_kib(proc.pid, "RssFile:")
        note = f"_repl/s3---{b}/benchrepl/{name}!bench-{n}"
        put_object(m1.info, a, note, b"")
        started = time.monotonic()
        deadline = started + 900
        while time.monotonic() < deadline:
            peak = max(peak, rss_kib(proc.pid))
            peak_file = max(peak_file, rss_kib(proc.pid, "RssFile:"))
            if s3_peer.head(m2.info, b, key + ".meta.json")[0] == 200:
                break
            time.sleep(0.25)  # moto serves one request at a time: poll gently
        else:
            sys.exit("the copy did not finish")
        node_secs = time.monotonic() - started
        if s3_peer.head(m2.info, b, key)[1].get("Content-Length") != str(mib << 20):
            sys.exit("the copy is not whole")
    finally:
        stop(proc)
    # curl GET from A into a curl PUT to B, the same bytes between the same two stores.
    started = time.monotonic()
    subprocess.run(f"curl -sSf {' '.join(SIGV4)} {m1.info[0]}/{a}/{key} | "
                   f"curl -sSf {' '.join(SIGV4)} -H 'Content-Type: application/octet-stream' -T - "
                   f"{m2.info[0]}/{b}/curl-copy", shell=True, check=True, timeout=900)
    curl_secs = time.monotonic() - started
    started = time.monotonic()
    subprocess.run(["cp", str(src), str(tmp / "cp-copy")], check=True)
    os.sync()
    cp_secs = time.monotonic() - started
    os.remove(tmp / "cp-copy")
    os.remove(src)
    for info, bucket in ((m1.info, a), (m2.info, b)):
        for k in s3_peer.keys(info, bucket, ""):
            s3_peer.call(info, "DELETE", f"/{bucket}/{k}")
    print(f"  (peak resident file pages {peak_file / 1024:.0f} MiB)")
    return node_secs, curl_secs, cp_secs, (peak - idle) / 1024


def ack_case(binary, tmp, m1, m2, two, acks, label=""):
    a = s3_peer.new_bucket(m1.info, "ack-a")
    buckets, endpoints = [a], {a: m1.info[0]}
    if two:
        b = s3_peer.new_bucket(m2.info, "ack-b")
        buckets.append(b)
        endpoints[b] = m2.info[0]
    proc, port = serve(binary, tmp, f"ack{len(buckets)}{label}", buckets, endpoints)
    times = []
    try:
        for i in range(acks):
            path = stored_wheel(tmp, "ackpkg", 10 << 20, f"{i}.0")
            started = time.monotonic()
            code, body = upload(port, *UP, "ackpkg", f"{i}.0", str(path))
            times.append(time.monotonic() - started)
            if code != 200:
                sys.exit(f"upload answered {code}: {body}")
            os.remove(path)
    finally:
        stop(proc)
    return statistics.median(times)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--binary", default=str(HERE.parent / "build" / "marlith"))
    p.add_argument("--sizes-mib", default="256,1024")
    p.add_argument("--acks", type=int, default=5)
    p.add_argument("--keep-logs", help="copy the node logs into this directory")
    p.add_argument("--before", help="an earlier build, measured in the same run for comparison")
    args = p.parse_args()
    binaries = ([("before", args.before)] if args.before else []) + [("after" if args.before else "", args.binary)]
    with tempfile.TemporaryDirectory(prefix="marlith-repl-bench-") as t:
        tmp = pathlib.Path(t)
        m1, m2 = Moto(tmp), Moto(tmp)
        try:
            print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
            print(f"{'size':>9} {'marlith':>9} {'curl|curl':>9} {'ratio':>6} {'cp':>7} {'peak anon RSS above idle':>25}")
            n = 0
            for mib in (int(s) for s in args.sizes_mib.split(",")):
                for label, binary in binaries:
                    node, curl, cp, rss = copy_case(binary, tmp, m1, m2, mib, n)
                    n += 1
                    print(f"{mib:>5} MiB {node:>8.2f}s {curl:>8.2f}s {curl / node:>5.2f}x {cp:>6.2f}s {rss:>21.1f} MiB"
                          f"   ({mib / node:.0f} vs {mib / curl:.0f} MiB/s; cp {mib / cp:.0f} MiB/s, ratio "
                          f"{cp / node:.2f}x) {label}")
            for label, binary in binaries:
                one = ack_case(binary, tmp, m1, m2, False, args.acks, label)
                two = ack_case(binary, tmp, m1, m2, True, args.acks, label)
                print(f"10 MiB upload ack, median of {args.acks}: one bucket {one * 1000:.0f} ms, "
                      f"two buckets {two * 1000:.0f} ms, {two / one:.2f}x {label}")
        finally:
            m1.stop()
            m2.stop()
            if args.keep_logs:
                os.makedirs(args.keep_logs, exist_ok=True)
                for log in tmp.glob("*.log"):
                    (pathlib.Path(args.keep_logs) / log.name).write_bytes(log.read_bytes())


if __name__ == "__main__":
    main()
