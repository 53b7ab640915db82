#!/usr/bin/python3
"""Start-up memory: the peak resident memory of `marlith serve` while it starts on a
data directory of many files (its boot audit, views and global index included),
against the steady memory it keeps once that work is over, and against an empty store
started in the same run.

For each scale (default 10,000 and 100,000 files: 1,000 and 10,000 projects of 10 files)
the seeding tool of the end-to-end tests lays out a data directory, in two forms:
"seeded", as publishing leaves it (sidecars and views), and "bare", the same wheels
without their sidecars, so start-up reads and hashes every file to backfill them (a
directory of wheels copied in by hand). `marlith serve`
starts on it, its RSS and open descriptors are sampled every 20 ms, and once /ready has
answered 200 and RSS has stayed within 2 % for `--quiet` seconds the run ends. The peak
is the kernel's high-water mark (VmHWM); the steady figure is the last RSS; "settled
after" is the wall time from the start until RSS last moved by more than 2 %, the end
of start-up's work. The machine's load average is printed before and after.

  /usr/bin/python3 bench/startup_memory_bench.py [--marlith build/marlith] [--scales 1000 10000]

Everything stays on 127.0.0.1; each step is bounded in time. Needs disk for about
(projects x files x 2) small files per scale, removed at the end.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_bench import free_port  # noqa: E402


def status_kib(pid, name):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(name + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def open_fds(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


def ready(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/ready", timeout=2) as r:
            return r.status == 200
    except (urllib.error.URLError, OSError):
        return False


def run_once(args, data, log_path):
    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith("MARLITH_")}
    env["MARLITH_ADVISORY_FEED"] = ""
    with open(log_path, "ab") as log:
        started = time.monotonic()
        proc = subprocess.Popen([args.marlith, "serve", "--data-dir", data, "--bind-addr", f"127.0.0.1:{port}"],
                                env=env, stdout=log, stderr=log, stdin=subprocess.DEVNULL)
    try:
        fds, ready_at, last_check = 0, None, 0.0
        stable_rss, stable_since = 0, None
        deadline = started + args.timeout
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                sys.exit(f"marlith exited with {proc.returncode}; see {log_path}")
            fds = max(fds, open_fds(proc.pid))
            rss = status_kib(proc.pid, "VmRSS")
            now = time.monotonic()
            if ready_at is None and now - last_check > 0.2:
                last_check = now
                if ready(port):
                    ready_at = now - started
            if stable_since is None or abs(rss - stable_rss) > stable_rss * 0.02:
                stable_rss, stable_since = rss, now
            elif ready_at is not None and now - stable_since >= args.quiet:
                break
            time.sleep(0.02)
        else:
            sys.exit(f"start-up did not settle within {args.timeout} s")
        peak = status_kib(proc.pid, "VmHWM")
        steady = status_kib(proc.pid, "VmRSS")
        return peak, steady, fds, ready_at, stable_since - started
    finally:
        proc.kill()
        proc.wait()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--marlith", default="build/marlith", help="the marlith binary (default build/marlith)")
    p.add_argument("--scales", type=int, nargs="+", default=[1000, 10000], help="projects per scale")
    p.add_argument("--files", type=int, default=10, help="files per project")
    p.add_argument("--quiet", type=float, default=8.0, help="seconds of steady RSS that end a run")
    p.add_argument("--timeout", type=float, default=600.0)
    args = p.parse_args()
    args.marlith = os.path.abspath(args.marlith)
    seed = os.path.join(os.path.dirname(args.marlith), "e2e_seed_index")
    print(f"load average before: {' '.join(f'{x:.1f}' for x in os.getloadavg())} ({os.cpu_count()} CPUs)")
    print(f"{'store':>14}  {'peak':>9}  {'steady':>9}  {'peak/steady':>11}  {'open files':>10}  {'ready after':>11}  "
          f"{'settled after':>13}", flush=True)

    class Rows(list):
        def append(self, row):
            name, _, peak, steady, fds, ready_at, settled = row
            print(f"{name:>14}  {peak / 1024:>6.0f} MB  {steady / 1024:>6.0f} MB  {peak / steady:>11.2f}  {fds:>10}  "
                  f"{ready_at:>9.1f} s  {settled:>11.1f} s", flush=True)
            super().append(row)

    rows = Rows()
    with tempfile.TemporaryDirectory(prefix="startup-bench-") as tmp:
        empty = os.path.join(tmp, "empty")
        os.mkdir(empty)
        rows.append(("empty", 0, *run_once(args, empty, os.path.join(tmp, "empty.log"))))
        for projects in args.scales:
            data = os.path.join(tmp, f"data-{projects}")
            r = subprocess.run([seed, data, "--synthetic", str(projects), str(args.files)], capture_output=True,
                               text=True, timeout=args.timeout)
            if r.returncode != 0:
                sys.exit(f"seeding failed: {r.stderr}")
            files = projects * args.files
            rows.append((f"{files} seeded", files, *run_once(args, data, os.path.join(tmp, f"seeded-{projects}.log"))))
            shutil.rmtree(data)
            subprocess.run([seed, data, "--synthetic", str(projects), str(args.files)], check=True,
                           capture_output=True, timeout=args.timeout)
            for top, _, names in os.walk(os.path.join(data, "packages")):
                for name in names:
                    if name.endswith(".meta.json"):
                        os.remove(os.path.join(top, name))
            shutil.rmtree(os.path.join(data, "simple"), ignore_errors=True)
            rows.append((f"{files} bare", files, *run_once(args, data, os.path.join(tmp, f"bare-{projects}.log"))))
            shutil.rmtree(data)
    print(f"load average after: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
