#!/usr/bin/python3
"""Held uploads: the resident memory marlith holds for each upload whose body arrives
slowly, over HTTP/1.1 and HTTP/2, and what happens past the node's bound on them.

For each count, a fresh server on an empty data directory is warmed up with one real
upload, then that many uploads start at once: each sends its head, the form's fields,
the file part's head and the first bytes of a file declared 8 MiB long, and then
nothing. The stall points are 16 bytes of the file, and 70,000 (past the first 64 KiB
piece). The table gives the server's RSS growth divided by the count, the baseline
being the same server just before, how many of a further 100 were answered 503, and
the RSS once all of them are closed again.

  /usr/bin/python3 bench/held_uploads_bench.py                 # 100 and 500
  /usr/bin/python3 bench/held_uploads_bench.py --counts 200 --stall-bytes 70000

All traffic stays on 127.0.0.1; every wait is bounded.
"""
import argparse
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import h2frames  # noqa: E402
from http_bench import free_port, start_marlith, stop  # noqa: E402
from support.held import hold_h2, hold_http1, raise_fd_limit, rss_kib  # noqa: E402

UPLOADER = ("up", "up-pass")


def refused(socks, proto):
    """Answers that arrived on these connections: every one must be the bound's 503."""
    time.sleep(1)
    n = 0
    for s in socks:
        s.settimeout(0.5)
        if proto == "h1":
            try:
                got = s.recv(65536)
            except OSError:
                continue
            if got.startswith(b"HTTP/1.1 503 "):
                n += 1
        else:
            n += sum(1 for f in h2frames.read_frames(s) if f[0] == h2frames.DATA and b"Too many uploads" in f[3])
    return n


def measure(args, count, proto, stall):
    with tempfile.TemporaryDirectory(prefix="held-bench-") as tmp:
        data = os.path.join(tmp, "data")
        os.mkdir(data)
        port = free_port()
        proc = start_marlith(args.marlith, data, port, os.path.join(tmp, "serve.log"),
                             ["--uploader-user", UPLOADER[0], "--uploader-pass", UPLOADER[1]])
        try:
            def hold(port, count):
                if proto == "h1":
                    return hold_http1(port, count, UPLOADER, stall)
                return hold_h2(port, count, UPLOADER, 50, stall)
            for s in hold(port, 20):  # warm-up: threads, arenas, the spool directory
                s.close()
            time.sleep(args.settle)
            before = rss_kib(proc.pid)
            socks = hold(port, count)
            time.sleep(args.settle)
            after = rss_kib(proc.pid)
            more = hold(port, 100)
            past = refused(more, proto)
            if proc.poll() is not None:
                sys.exit("marlith exited")
            for s in socks + more:
                s.close()
            time.sleep(args.settle + 1)
            released = rss_kib(proc.pid)
            return before, after, past, released
        finally:
            stop(proc)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--marlith", default="build/marlith", help="the marlith binary (default build/marlith)")
    p.add_argument("--counts", type=int, nargs="+", default=[100, 500])
    p.add_argument("--stall-bytes", type=int, nargs="+", default=[16, 70000],
                   help="bytes of the file each upload sends before it stalls")
    p.add_argument("--settle", type=float, default=2.0, help="seconds between the last upload and the sample")
    args = p.parse_args()
    args.marlith = os.path.abspath(args.marlith)
    raise_fd_limit(max(args.counts) + 1024)
    print(f"load average {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    print(f"{'held':>6}  {'proto':<5}  {'stall at':>8}  {'RSS before':>10}  {'RSS after':>10}  {'per upload':>10}"
          f"  {'of 100 more, 503':>16}  {'RSS released':>12}")
    for count in args.counts:
        for stall in args.stall_bytes:
            for proto in ("h1", "h2"):
                before, after, past, released = measure(args, count, proto, stall)
                per = (after - before) / count
                print(f"{count:>6}  {proto:<5}  {stall:>8}  {before:>6} KiB  {after:>6} KiB  {per:>6.1f} KiB"
                      f"  {past:>16}  {released:>8} KiB")


if __name__ == "__main__":
    main()
