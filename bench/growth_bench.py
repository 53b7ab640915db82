#!/usr/bin/python3
"""Growth: how start-up, one upload's publish-to-visible time, the storage reads of one
upload and the server's memory grow with the size of the index.

For each scale (default 2,000 and 20,000 projects of 10 files each) the seeding tool of
the end-to-end tests lays out a data directory; then `marlith serve` starts on it and
the benchmark reports
  - start-up: from exec to the first 200 of /simple/ (the global index),
  - RSS after start-up and after the upload,
  - publish-to-visible: from the upload's acknowledgement to the file on its project page,
  - read syscalls and bytes the server made from the upload's start until visible
    (/proc/PID/io syscr and rchar), the cost that must not grow with the project count
    beyond the global index itself.
A table at the end gives each figure per scale and the ratio of the largest to the smallest.

  /usr/bin/python3 bench/growth_bench.py [--marlith build/marlith] [--scales 2000 20000]

Everything stays on 127.0.0.1; each step is bounded in time. Needs disk for about
(projects x files x 2) small files per scale, removed at the end.
"""
import argparse
import base64
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from publish_latency import present, upload, wheel  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_field(pid, name, path="status"):
    with open(f"/proc/{pid}/{path}") as f:
        for line in f:
            if line.startswith(name):
                return int(line.split()[1])
    return None


def first_answer(port, proc, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit(f"marlith exited with {proc.returncode} during start-up")
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/simple/", timeout=5) as r:
                if r.status == 200:
                    r.read()
                    return
        except (OSError, urllib.error.HTTPError):
            pass
        time.sleep(0.01)
    sys.exit(f"no answer from /simple/ within {timeout} s")


def one_scale(args, projects, tmp):
    data = os.path.join(tmp, f"data-{projects}")
    seed = os.path.join(os.path.dirname(os.path.abspath(args.marlith)), "e2e_seed_index")
    t0 = time.monotonic()
    r = subprocess.run([seed, data, "--synthetic", str(projects), str(args.files)], capture_output=True, text=True,
                       timeout=3600)
    if r.returncode != 0:
        sys.exit(f"seeding failed: {r.stderr}")
    seeded_s = time.monotonic() - t0
    print(f"seeded {projects} projects x {args.files} files in {seeded_s:.1f} s", file=sys.stderr)

    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith("MARLITH_")}
    env["MARLITH_ADVISORY_FEED"] = ""  # no feed: nothing but loopback is reached
    log = open(os.path.join(tmp, f"serve-{projects}.log"), "w")
    started = time.monotonic()
    proc = subprocess.Popen([args.marlith, "serve", "--data-dir", data, "--bind-addr", f"127.0.0.1:{port}",
                             "--uploader-user", "u", "--uploader-pass", "p",
                             "--worker-interval-secs", args.worker_interval],
                            stdout=subprocess.DEVNULL, stderr=log, env=env, stdin=subprocess.DEVNULL)
    try:
        first_answer(port, proc, args.timeout)
        startup_s = time.monotonic() - started
        # Start-up work may go on behind the first answer (audit, view checks): let it settle.
        time.sleep(args.settle)
        rss_idle = proc_field(proc.pid, "VmRSS:")
        auth = "Basic " + base64.b64encode(b"u:p").decode()
        path = wheel(tmp, "grow-upload", "1.0.0")
        reads_before = proc_field(proc.pid, "syscr:", "io")
        bytes_before = proc_field(proc.pid, "rchar:", "io")
        upload(port, auth, "grow-upload", "1.0.0", path)
        acked = time.monotonic()
        name = os.path.basename(path)
        while not present(port, "grow-upload", name):
            if time.monotonic() - acked > args.timeout:
                sys.exit(f"{name} did not appear within {args.timeout} s")
            time.sleep(0.005)
        visible_s = time.monotonic() - acked
        reads = proc_field(proc.pid, "syscr:", "io") - reads_before
        read_bytes = proc_field(proc.pid, "rchar:", "io") - bytes_before
        rss_after = proc_field(proc.pid, "VmRSS:")
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    row = {"projects": projects, "files": projects * args.files, "startup_s": startup_s,
           "rss_idle_kib": rss_idle, "rss_after_kib": rss_after, "visible_s": visible_s,
           "read_calls": reads, "read_bytes": read_bytes}
    print(f"measured {row}", file=sys.stderr, flush=True)
    return row


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--marlith", default="build/marlith")
    ap.add_argument("--scales", type=int, nargs="+", default=[2000, 20000], help="project counts")
    ap.add_argument("--files", type=int, default=10, help="files per project (default 10)")
    ap.add_argument("--worker-interval", default="1", help="worker tick in seconds (default 1)")
    ap.add_argument("--settle", type=float, default=3.0, help="seconds between the first answer and the upload")
    ap.add_argument("--timeout", type=float, default=300.0, help="bound of each wait, seconds")
    ap.add_argument("--dir", default=None, help="where the data directories go (default: a temporary directory)")
    args = ap.parse_args()
    args.marlith = os.path.abspath(args.marlith)
    tmp = tempfile.mkdtemp(prefix="marlith-growth-", dir=args.dir)
    try:
        rows = [one_scale(args, n, tmp) for n in args.scales]
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"load average {' '.join(open('/proc/loadavg').read().split()[:3])}; worker tick {args.worker_interval} s")
    cols = [("projects", "projects", "{}"), ("files", "files", "{}"), ("start-up to first answer", "startup_s", "{:.2f} s"),
            ("RSS idle", "rss_idle_kib", "{} KiB"), ("RSS after upload", "rss_after_kib", "{} KiB"),
            ("publish-to-visible", "visible_s", "{:.3f} s"), ("read calls of one upload", "read_calls", "{}"),
            ("bytes read by one upload", "read_bytes", "{}")]
    for title, key, form in cols:
        cells = [form.format(r[key]) for r in rows]
        ratio = f"x{rows[-1][key] / rows[0][key]:.2f}" if len(rows) > 1 and rows[0][key] else ""
        print(f"{title:<26}" + "".join(f"{c:>16}" for c in cells) + f"   {ratio}")


if __name__ == "__main__":
    main()
