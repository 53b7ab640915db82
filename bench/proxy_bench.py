#!/usr/bin/python3
"""Upstream proxy benchmark, on this machine.

Node A is a plain index; node B proxies it. Measured in the same run:
- a cold miss of a 200 MiB file through B (fetched from A, verified, streamed to the
  client while it arrives) against curl straight from A: throughput ratio and time
  to first byte;
- warm requests/s (wrk, HTTP/1.1) of a proxied file on B against a file of the same
  size uploaded to B.

  /usr/bin/python3 bench/proxy_bench.py [--binary build/marlith] [--size-mib 200] [--duration 10]

Needs curl and wrk; all traffic stays on 127.0.0.1.
"""
import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_bench import big_sdist, free_port, run_wrk, start_marlith, stop, upload, wheel_bytes  # noqa: E402

UP = ("bench", "bench-secret")


def timed_get(url):
    r = subprocess.run(["curl", "-sS", "--http1.1", "-o", "/dev/null", "-w",
                        "%{http_code} %{size_download} %{time_starttransfer} %{time_total}", url],
                       capture_output=True, text=True, timeout=900)
    if r.returncode != 0:
        sys.exit(f"curl {url} failed: {r.stderr}")
    code, size, ttfb, total = r.stdout.split()
    if code != "200":
        sys.exit(f"{url} answered {code}")
    return int(size), float(ttfb), float(total)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--binary", default=os.path.join(os.path.dirname(__file__), "..", "build", "marlith"))
    p.add_argument("--size-mib", type=int, default=200)
    p.add_argument("--duration", type=int, default=10)
    p.add_argument("--no-stream", action="store_true", help="B buffers cold misses (--proxy-stream-threshold off)")
    args = p.parse_args()
    creds = ["--uploader-user", UP[0], "--uploader-pass", UP[1], "--worker-interval-secs", "1"]
    with tempfile.TemporaryDirectory(prefix="marlith-proxy-bench-") as tmp:
        pa, pb = free_port(), free_port()
        a = b = None
        try:
            a = start_marlith(args.binary, os.path.join(tmp, "a"), pa, os.path.join(tmp, "a.log"), creds)
            big = os.path.join(tmp, "bigproxy-1.0.tar.gz")
            big_sdist(big, "bigproxy", "1.0", args.size_mib * 1024 * 1024)
            for project, path in (("bigproxy", big),):
                code, body = upload(pa, *UP, project, "1.0", path)
                if code != 200:
                    sys.exit(f"upload to A failed: {code} {body}")
            small = wheel_bytes("warmproxy", "1.0")
            local = wheel_bytes("warmlocal", "1.0")
            for project, data, port in (("warmproxy", small, pa),):
                path = os.path.join(tmp, f"{project}-1.0-py3-none-any.whl")
                open(path, "wb").write(data)
                code, body = upload(port, *UP, project, "1.0", path)
                if code != 200:
                    sys.exit(f"upload failed: {code} {body}")
            b = start_marlith(args.binary, os.path.join(tmp, "b"), pb, os.path.join(tmp, "b.log"),
                              creds + ["--proxy-upstream", f"http://127.0.0.1:{pa}", "--allow-insecure-upstream",
                                       "--exclude-newer", ""] +
                              (["--proxy-stream-threshold", "off"] if args.no_stream else []))
            path = os.path.join(tmp, "warmlocal-1.0-py3-none-any.whl")
            open(path, "wb").write(local)
            code, body = upload(pb, *UP, "warmlocal", "1.0", path)
            if code != 200:
                sys.exit(f"upload to B failed: {code} {body}")

            big_path = "/files/bigproxy/bigproxy-1.0.tar.gz"
            size_a, ttfb_a, total_a = timed_get(f"http://127.0.0.1:{pa}{big_path}")
            size_b, ttfb_b, total_b = timed_get(f"http://127.0.0.1:{pb}{big_path}")
            assert size_a == size_b
            mib = size_a / (1024 * 1024)
            print(f"cold miss of {mib:.0f} MiB: straight from A {mib / total_a:.0f} MiB/s (first byte {ttfb_a * 1000:.0f} ms);"
                  f" through B {mib / total_b:.0f} MiB/s (first byte {ttfb_b * 1000:.0f} ms);"
                  f" ratio {total_a / total_b:.2f}x")

            proxied = f"http://127.0.0.1:{pb}/files/warmproxy/warmproxy-1.0-py3-none-any.whl"
            timed_get(proxied)  # fills it
            own = f"http://127.0.0.1:{pb}/files/warmlocal/warmlocal-1.0-py3-none-any.whl"
            r_proxied = run_wrk(proxied, [], args.duration, 32, 4)
            r_own = run_wrk(own, [], args.duration, 32, 4)
            print(f"warm {len(small)}-byte file on B: proxied {r_proxied['rps']:.0f} req/s, uploaded "
                  f"{r_own['rps']:.0f} req/s, ratio {r_proxied['rps'] / r_own['rps']:.2f}x "
                  f"(p99 {r_proxied['p99_ms']:.2f} / {r_own['p99_ms']:.2f} ms)")
            print(f"load average: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
        finally:
            stop(b)
            stop(a)


if __name__ == "__main__":
    main()
