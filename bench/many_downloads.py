#!/usr/bin/python3
"""Many downloads at once: 256 concurrent 100 MiB downloads, marlith against nginx.

Both servers serve the very same file (nginx's root holds a copy of the one in
marlith's data directory). curl fetches it N times at once (split over a few
curl processes, so the client is not one thread); every transfer must answer
200 with the whole file. The table gives the wall time until the last one
ended, the aggregate MiB/s, the server's CPU time and its peak RSS.

  /usr/bin/python3 bench/many_downloads.py                     # prepares a data dir
  /usr/bin/python3 bench/many_downloads.py --data-dir /tmp/bd  # from http_bench.py --prepare

Needs curl and nginx (nginx-light). All traffic stays on 127.0.0.1; every run
is bounded in time.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_bench import (MiB, free_port, pick_download, server_cpu_seconds, start_marlith,  # noqa: E402
                        start_nginx, stop)


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def tree_rss_kib(pid, with_children):
    total = rss_kib(pid)
    if with_children:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                total += sum(rss_kib(int(c)) for c in f.read().split())
    return total


class PeakRss(threading.Thread):
    def __init__(self, pid, with_children):
        super().__init__(daemon=True)
        self.pid, self.with_children, self.peak, self.done = pid, with_children, 0, threading.Event()

    def run(self):
        while not self.done.is_set():
            self.peak = max(self.peak, tree_rss_kib(self.pid, self.with_children))
            time.sleep(0.05)


def fetch_all(url, count, clients, size, tmp, timeout):
    """`count` transfers at once over `clients` curl processes; (seconds, failures)."""
    per = [count // clients + (1 if i < count % clients else 0) for i in range(clients)]
    procs = []
    started = time.monotonic()
    for i, n in enumerate(per):
        conf = os.path.join(tmp, f"curl-{i}.conf")
        with open(conf, "w") as f:
            for _ in range(n):
                f.write(f'url = "{url}"\noutput = "/dev/null"\n')
        procs.append(subprocess.Popen(
            ["curl", "-sS", "--http1.1", "--parallel", "--parallel-immediate", "--parallel-max", str(n),
             "-w", "%{http_code} %{size_download}\\n", "-K", conf],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE))
    failures = []
    for p in procs:
        try:
            out, err = p.communicate(timeout=max(1, timeout - (time.monotonic() - started)))
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate()
            failures.append("timed out")
        lines = out.decode().split()
        results = list(zip(lines[0::2], lines[1::2]))
        failures += [f"{code} {got}" for code, got in results if code != "200" or int(got) != size]
        if len(results) < per[procs.index(p)]:
            failures.append(f"{per[procs.index(p)] - len(results)} transfers missing: {err.decode()[-300:]}")
    return time.monotonic() - started, failures


def run_server(name, pid, with_children, url, args, size, tmp):
    sampler = PeakRss(pid, with_children)
    sampler.start()
    cpu0 = server_cpu_seconds(pid, with_children)
    took, failures = fetch_all(url, args.downloads, args.clients, size, tmp, args.timeout)
    cpu = server_cpu_seconds(pid, with_children) - cpu0
    sampler.done.set()
    sampler.join()
    return {"name": name, "seconds": took, "mib_s": args.downloads * size / MiB / took, "cpu": cpu,
            "peak_rss_mib": sampler.peak / 1024, "failures": failures}


def find_file(data_dir, filename):
    for root, _, files in os.walk(data_dir):
        if filename in files:
            return os.path.join(root, filename)
    return None


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--marlith", default="build/marlith", help="the marlith binary (default build/marlith)")
    p.add_argument("--data-dir", help="a data directory from http_bench.py --prepare (default: one is made)")
    p.add_argument("--project", default="benchpkg")
    p.add_argument("--downloads", type=int, default=256)
    p.add_argument("--clients", type=int, default=4, help="curl processes sharing the downloads")
    p.add_argument("--workers", type=int, default=os.cpu_count(), help="nginx worker processes")
    p.add_argument("--timeout", type=int, default=600, help="seconds one server's run may take")
    p.add_argument("--only", choices=["marlith", "nginx"], help="run one server only")
    args = p.parse_args()
    args.marlith = os.path.abspath(args.marlith)
    here = os.path.dirname(os.path.abspath(__file__))
    with tempfile.TemporaryDirectory(prefix="many-downloads-") as tmp:
        os.chmod(tmp, 0o755)
        data_dir = args.data_dir
        if not data_dir:
            data_dir = os.path.join(tmp, "data")
            subprocess.run([sys.executable, os.path.join(here, "http_bench.py"), "--marlith", args.marlith,
                            "--prepare", data_dir, "--project", args.project, "--wheels", "1"],
                           check=True, timeout=600)
        port = free_port()
        marlith = start_marlith(args.marlith, data_dir, port, os.path.join(tmp, "serve.log"))
        rows = []
        try:
            filename = pick_download(f"http://127.0.0.1:{port}", args.project, tmp)
            if not filename:
                sys.exit(f"project {args.project} has no file")
            stored = find_file(data_dir, filename)
            if not stored:
                sys.exit(f"{filename} is not under {data_dir}")
            size = os.path.getsize(stored)
            path = f"/files/{args.project}/{filename}"
            print(f"load average {' '.join(f'{x:.1f}' for x in os.getloadavg())}; "
                  f"{args.downloads} downloads of {size / MiB:.0f} MiB, {args.clients} curl processes")
            if args.only != "nginx":
                rows.append(run_server("marlith", marlith.pid, False, f"http://127.0.0.1:{port}{path}",
                                       args, size, tmp))
        finally:
            stop(marlith)
        if args.only != "marlith":
            prefix = os.path.join(tmp, "nginx")
            dest = os.path.join(prefix, "root", path.lstrip("/"))
            os.makedirs(os.path.dirname(dest), exist_ok=True)
            # A copy nginx's workers may read: they run as another user when started by root.
            shutil.copyfile(stored, dest)
            os.chmod(dest, 0o644)
            nport = free_port()
            nginx = start_nginx(prefix, nport, free_port(), args.workers,
                                [(path, "application/octet-stream", False)])
            try:
                rows.append(run_server("nginx", nginx.pid, True, f"http://127.0.0.1:{nport}{path}", args, size, tmp))
            finally:
                stop(nginx)
    print(f"{'server':<8}  {'all done':>8}  {'MiB/s':>7}  {'CPU s':>6}  {'CPU µs/MiB':>10}  {'peak RSS':>9}  failures")
    for r in rows:
        per_mib = r["cpu"] * 1e6 / (args.downloads * size / MiB)
        print(f"{r['name']:<8}  {r['seconds']:>6.1f} s  {r['mib_s']:>7.0f}  {r['cpu']:>6.1f}  {per_mib:>10.0f}  "
              f"{r['peak_rss_mib']:>5.0f} MiB  {len(r['failures'])} {r['failures'][:3]}")
    if len(rows) == 2:
        print(f"ratio marlith/nginx MiB/s: {rows[0]['mib_s'] / rows[1]['mib_s']:.2f}")
    print(f"load average {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    if any(r["failures"] for r in rows):
        sys.exit(1)


if __name__ == "__main__":
    main()
