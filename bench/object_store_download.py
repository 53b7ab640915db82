#!/usr/bin/python3
"""A large download through marlith from radosgw against curl fetching the same object
straight from radosgw by its presigned URL, in the same run.

Uploads one wheel of SIZE MiB (default 1024) with twine into a fresh radosgw bucket, then
times `pip download` through a streaming node and `curl` of the presigned URL that a
redirecting node hands out over the same bucket, alternating, ROUNDS times each. Prints
the best times, the throughput ratio (curl time / marlith time; 1.0 = as fast as curl)
and the load average. Needs the peers: scripts/peers run bench/object_store_download.py

  bench/object_store_download.py [--marlith build/marlith] [--size-mib 1024] [--rounds 3]
"""
import argparse
import datetime
import hashlib
import hmac
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request
import zipfile

PY = "/usr/bin/python3"
# Admin: a 1 GiB file is over the uploader's size limit.
UP = ("bench", "bench-pass")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def signed(method, url, key, secret):
    parts = urllib.parse.urlsplit(url)
    now = datetime.datetime.now(datetime.timezone.utc)
    amz, day = now.strftime("%Y%m%dT%H%M%SZ"), now.strftime("%Y%m%d")
    payload = hashlib.sha256(b"").hexdigest()
    headers = {"host": parts.netloc, "x-amz-content-sha256": payload, "x-amz-date": amz}
    names = ";".join(sorted(headers))
    canon = "\n".join([method, parts.path, "", "".join(f"{k}:{headers[k]}\n" for k in sorted(headers)), names,
                       payload])
    scope = f"{day}/us-east-1/s3/aws4_request"
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz, scope, hashlib.sha256(canon.encode()).hexdigest()])
    k = ("AWS4" + secret).encode()
    for part in (day, "us-east-1", "s3", "aws4_request"):
        k = hmac.new(k, part.encode(), hashlib.sha256).digest()
    sig = hmac.new(k, to_sign.encode(), hashlib.sha256).hexdigest()
    headers["Authorization"] = f"AWS4-HMAC-SHA256 Credential={key}/{scope}, SignedHeaders={names}, Signature={sig}"
    return urllib.request.Request(url, method=method, headers=headers)


def big_wheel(directory, mib):
    path = os.path.join(directory, "benchbig-1.0-py3-none-any.whl")
    dist = "benchbig-1.0.dist-info"
    small = {
        "benchbig/__init__.py": "",
        f"{dist}/METADATA": "Metadata-Version: 2.1\nName: benchbig\nVersion: 1.0\n",
        f"{dist}/WHEEL": "Wheel-Version: 1.0\nGenerator: bench\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED, allowZip64=True) as z:
        with z.open("benchbig/blob.bin", "w", force_zip64=True) as f:
            chunk = os.urandom(1 << 20)
            for _ in range(mib):
                f.write(chunk)
        for name, data in small.items():
            z.writestr(name, data)
        z.writestr(f"{dist}/RECORD", "".join(f"{n},,\n" for n in [*small, "benchbig/blob.bin"]) + f"{dist}/RECORD,,\n")
    return path


def serve(binary, home, port, bucket, rgw, *extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("MARLITH_")}
    env.update(HOME=home, AWS_ACCESS_KEY_ID=rgw[1], AWS_SECRET_ACCESS_KEY=rgw[2], AWS_EC2_METADATA_DISABLED="true",
               MARLITH_ADVISORY_FEED="")
    proc = subprocess.Popen([binary, "serve", "--bind-addr", f"127.0.0.1:{port}", "--buckets", f"s3://{bucket}",
                             "--s3-endpoint-url", rgw[0], "--s3-force-path-style", "--storage-prefix", "idx",
                             "--admin-user", UP[0], "--admin-pass", UP[1], *extra],
                            cwd=home, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                sys.exit("marlith serve did not start")
            time.sleep(0.1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--marlith", default=os.environ.get("MARLITH_BIN", "build/marlith"))
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    url = os.environ.get("MARLITH_TEST_RGW_URL")
    if not url:
        sys.exit("radosgw not running: run under scripts/peers")
    rgw = (url, os.environ["MARLITH_TEST_RGW_ACCESS_KEY"], os.environ["MARLITH_TEST_RGW_SECRET_KEY"])
    binary = os.path.abspath(args.marlith)
    work = tempfile.mkdtemp(prefix="marlith-objbench-")
    procs = []
    bucket = f"bench-{os.getpid()}"
    try:
        urllib.request.urlopen(signed("PUT", f"{url}/{bucket}", rgw[1], rgw[2]), timeout=30).read()
        wheel = big_wheel(work, args.size_mib)
        stream_port, redirect_port = free_port(), free_port()
        procs.append(serve(binary, work, stream_port, bucket, rgw))
        procs.append(serve(binary, work, redirect_port, bucket, rgw, "--artifact-delivery", "redirect"))
        up = subprocess.run([PY, "-m", "twine", "upload", "--non-interactive", "--disable-progress-bar",
                             "--repository-url", f"http://127.0.0.1:{stream_port}/legacy/", "-u", UP[0], "-p", UP[1],
                             wheel], capture_output=True, text=True)
        if up.returncode != 0:
            sys.exit("upload failed: " + up.stdout + up.stderr)
        name = os.path.basename(wheel)
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{redirect_url}",
                            f"http://127.0.0.1:{redirect_port}/files/benchbig/{name}"],
                           capture_output=True, text=True, check=True)
        presigned = r.stdout.strip()
        if not presigned.startswith(url):
            sys.exit(f"no presigned redirect: {presigned!r}")

        def pip(target, *where):
            out = os.path.join(work, "pip-out")
            t = time.monotonic()
            subprocess.run([PY, "-m", "pip", "download", "--no-deps", "--no-cache-dir", "--disable-pip-version-check",
                            "--progress-bar", "off", "-q", "-d", out, *where, target], check=True)
            took = time.monotonic() - t
            if os.path.getsize(os.path.join(out, name)) != os.path.getsize(wheel):
                sys.exit("pip download is short")
            shutil.rmtree(out)
            return took

        def curl(target):
            t = time.monotonic()
            subprocess.run(["curl", "-sf", "-o", "/dev/null", target], check=True)
            return time.monotonic() - t

        through = f"http://127.0.0.1:{stream_port}/files/benchbig/{name}"
        runs = {"pip download through marlith": [], "curl by presigned URL": [], "curl through marlith": [],
                "pip download of the presigned URL": []}
        for _ in range(args.rounds):
            runs["pip download through marlith"].append(
                pip("benchbig==1.0", "-i", f"http://127.0.0.1:{stream_port}/simple/"))
            runs["curl by presigned URL"].append(curl(presigned))
            runs["curl through marlith"].append(curl(through))
            runs["pip download of the presigned URL"].append(pip(presigned))
        mib = args.size_mib
        print(f"size {mib} MiB, {args.rounds} rounds each, best of each")
        best = {k: min(v) for k, v in runs.items()}
        for k, v in runs.items():
            print(f"{k:36} {best[k]:6.2f} s ({mib / best[k]:4.0f} MiB/s); all " + ", ".join(f"{t:.2f}" for t in v))
        print(f"ratio pip through marlith / curl presigned: {best['curl by presigned URL'] / best['pip download through marlith']:.2f}x")
        print(f"ratio curl through marlith / curl presigned: {best['curl by presigned URL'] / best['curl through marlith']:.2f}x")
        print(f"ratio pip through marlith / pip presigned:   "
              f"{best['pip download of the presigned URL'] / best['pip download through marlith']:.2f}x")
        print("load average: " + " ".join(f"{x:.1f}" for x in os.getloadavg()))
    finally:
        for p in procs:
            p.kill()
            p.wait()
        # radosgw keeps objects in memory here: give the large one back.
        try:
            key = "idx/packages/benchbig/benchbig-1.0-py3-none-any.whl"
            urllib.request.urlopen(signed("DELETE", f"{url}/{bucket}/{key}", rgw[1], rgw[2]), timeout=30).read()
        except (urllib.error.URLError, OSError):
            pass
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
