#!/usr/bin/python3
"""Idle connections: the resident memory marlith holds for each open, idle connection.

For each count, a fresh server on an empty data directory is warmed up, then
that many connections open at once. "silent" connections send nothing (they
wait for their request head); "kept-alive" ones are answered one `GET /health`
and then wait for their next request. The table gives the server's RSS growth
divided by the count.

  /usr/bin/python3 bench/idle_bench.py                  # 2,000 and 10,000
  /usr/bin/python3 bench/idle_bench.py --counts 500

Needs as many descriptors as connections (the soft limit is raised to the hard
one). All traffic stays on 127.0.0.1; every wait is bounded.
"""
import argparse
import os
import resource
import selectors
import socket
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from http_bench import free_port, start_marlith, stop  # noqa: E402
from support.held import raise_fd_limit, rss_kib  # noqa: E402

REQUEST = b"GET /health HTTP/1.1\r\nHost: bench\r\n\r\n"


def open_connections(port, count, ask):
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        if ask:
            s.sendall(REQUEST)
        socks.append(s)
    if ask:
        # Every answer read in full: the server is then idle on each connection.
        sel = selectors.DefaultSelector()
        pending = {}
        for s in socks:
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ)
            pending[s] = b""
        deadline = time.monotonic() + 60
        while pending and time.monotonic() < deadline:
            for key, _ in sel.select(timeout=1):
                s = key.fileobj
                got = s.recv(65536)
                if not got:
                    sys.exit("the server closed a kept-alive connection")
                pending[s] += got
                head, sep, body = pending[s].partition(b"\r\n\r\n")
                if sep:
                    length = 0
                    for line in head.split(b"\r\n")[1:]:
                        name, _, value = line.partition(b":")
                        if name.strip().lower() == b"content-length":
                            length = int(value)
                    if len(body) >= length:
                        sel.unregister(s)
                        del pending[s]
        if pending:
            sys.exit(f"{len(pending)} answers did not arrive")
    return socks


def measure(args, count, ask):
    with tempfile.TemporaryDirectory(prefix="idle-bench-") as tmp:
        data = os.path.join(tmp, "data")
        os.mkdir(data)
        port = free_port()
        proc = start_marlith(args.marlith, data, port, os.path.join(tmp, "serve.log"))
        try:
            # Warm-up: threads, allocator arenas and caches exist before the first sample.
            for s in open_connections(port, 200, True):
                s.close()
            time.sleep(1)
            before = rss_kib(proc.pid)
            started = time.monotonic()
            socks = open_connections(port, count, ask)
            took = time.monotonic() - started
            time.sleep(args.settle)
            after = rss_kib(proc.pid)
            if proc.poll() is not None:
                sys.exit("marlith exited")
            # Still open (the idle and head limits are far longer than this run).
            for s in socks[:: max(1, count // 50)]:
                s.setblocking(False)
                try:
                    if s.recv(1) == b"":
                        sys.exit("a connection was closed by the server during the sample")
                except BlockingIOError:
                    pass
            for s in socks:
                s.close()
            return before, after, took
        finally:
            stop(proc)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--marlith", default="build/marlith", help="the marlith binary (default build/marlith)")
    p.add_argument("--counts", type=int, nargs="+", default=[2000, 10000])
    p.add_argument("--settle", type=float, default=2.0, help="seconds between the last answer and the sample")
    args = p.parse_args()
    args.marlith = os.path.abspath(args.marlith)
    wanted = max(args.counts) + 1024
    if raise_fd_limit(wanted) < wanted:
        sys.exit(f"need {wanted} descriptors, the hard limit is {resource.getrlimit(resource.RLIMIT_NOFILE)[1]}")
    print(f"load average {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    print(f"{'connections':>11}  {'kind':<10}  {'RSS before':>10}  {'RSS after':>10}  {'per conn':>9}  {'open time':>9}")
    for count in args.counts:
        for kind, ask in (("silent", False), ("kept-alive", True)):
            before, after, took = measure(args, count, ask)
            per = (after - before) / count
            print(f"{count:>11}  {kind:<10}  {before:>7} KiB  {after:>7} KiB  {per:>5.1f} KiB  {took:>7.1f} s")
    print(f"load average {' '.join(f'{x:.1f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
