#!/usr/bin/python3
"""`marlith sync` benchmark, on this machine, each figure against curl in the same run.

1. Mirror N files of S MiB from server A into server B with `marlith sync`, against curl
   doing the same downloads from A and mirror POSTs into a third server C, --concurrency
   transfers at a time: the throughput ratio (sync / curl).
2. An unchanged rerun over P projects (one small file each), against curl sending the same
   conditional GETs to A, 16 at a time: the ratio of wall times (curl / sync).
3. The memo's bytes per project, and the project count at which it passes the 1 MiB limit
   of the destination's PUT /sync/cursors.

  /usr/bin/python3 bench/sync_bench.py [--binary build/marlith] [--files 20] [--size-mib 50] [--projects 2000]

Needs curl; all traffic stays on 127.0.0.1.
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.request
import base64

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_bench import big_sdist, free_port, start_marlith, stop, upload  # noqa: E402

UP = ("bench", "bench-secret")
ADMIN = ("admin", "admin-secret")
MEMO_LIMIT = 1024 * 1024


def get_json(port, path, auth=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}",
                                 headers={"Accept": "application/vnd.pypi.simple.v1+json"})
    if auth:
        req.add_header("Authorization", "Basic " + base64.b64encode(f"{auth[0]}:{auth[1]}".encode()).decode())
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read()), r.headers
    except urllib.error.HTTPError:
        return None, None


def wait_files(port, project, count, timeout=120):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        page, _ = get_json(port, f"/simple/{project}/")
        if page and len(page.get("files", [])) >= count:
            return page
        time.sleep(0.2)
    sys.exit(f"{project} did not reach {count} files on :{port}")


def run_sync(binary, tmp, src, dst, extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("MARLITH_")}
    env["HOME"] = tmp
    t0 = time.monotonic()
    r = subprocess.run([binary, "sync", "--from", f"http://127.0.0.1:{src}", "--to", f"http://127.0.0.1:{dst}",
                        "--admin-user", ADMIN[0], "--admin-pass", ADMIN[1], "--exclude-newer", "", "--no-progress",
                        "--spool-dir", tmp, *extra], env=env, capture_output=True, text=True, timeout=3600)
    elapsed = time.monotonic() - t0
    if r.returncode != 0:
        sys.exit(f"sync failed: {r.stderr[-2000:]}")
    return elapsed, r.stderr


def curl_copy(tmp, src, dst, f):
    """Download one file from A and POST it to C as a mirror upload, as sync does."""
    path = os.path.join(tmp, "curl-" + f["filename"])
    r = subprocess.run(["curl", "-sS", "-f", "-o", path, f"http://127.0.0.1:{src}{f['url']}"], capture_output=True)
    if r.returncode != 0:
        sys.exit(f"curl download failed: {r.stderr}")
    digest = hashlib.sha256(open(path, "rb").read()).hexdigest()
    if digest != f["hashes"]["sha256"]:
        sys.exit("curl download digest mismatch")
    r = subprocess.run(["curl", "-sS", "-f", "-o", "/dev/null", "-u", f"{ADMIN[0]}:{ADMIN[1]}",
                        "-F", ":action=file_upload", "-F", "protocol_version=1", "-F", "name=bigsync",
                        "-F", f"sha256_digest={digest}", "-F", f"content=@{path};type=application/octet-stream",
                        "-F", "mirror=true", "-F", f"upload_time={f['upload-time']}",
                        f"http://127.0.0.1:{dst}/legacy/"], capture_output=True)
    os.remove(path)
    if r.returncode != 0:
        sys.exit(f"curl upload failed: {r.stderr}")


def mirror_bench(args, tmp, a, pa, pb, pc):
    paths = []
    for i in range(args.files):
        path = os.path.join(tmp, f"bigsync-1.0.{i}.tar.gz")
        big_sdist(path, "bigsync", f"1.0.{i}", args.size_mib * 1024 * 1024)
        paths.append((f"1.0.{i}", path))
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for code, body in pool.map(lambda vp: upload(pa, *UP, "bigsync", vp[0], vp[1]), paths):
            if code != 200:
                sys.exit(f"upload to A failed: {code} {body}")
    for _, path in paths:
        os.remove(path)
    page = wait_files(pa, "bigsync", args.files)
    total = sum(f["size"] for f in page["files"])

    load0 = os.getloadavg()[0]
    t_sync, err = run_sync(args.binary, tmp, pa, pb, ["--include-package", "bigsync",
                                                      "--concurrency", str(args.concurrency)])
    if f"{args.files} files" not in err:
        sys.exit(f"sync copied an unexpected count: {err[-500:]}")
    t0 = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(args.concurrency) as pool:
        list(pool.map(lambda f: curl_copy(tmp, pa, pc, f), page["files"]))
    t_curl = time.monotonic() - t0
    load1 = os.getloadavg()[0]
    mib = total / (1024 * 1024)
    print(f"mirror {args.files} x {args.size_mib} MiB ({mib:.0f} MiB), {args.concurrency} at a time:")
    print(f"  marlith sync  {t_sync:7.2f} s  {mib / t_sync:8.1f} MiB/s")
    print(f"  curl          {t_curl:7.2f} s  {mib / t_curl:8.1f} MiB/s")
    print(f"  ratio (sync throughput / curl) {t_curl / t_sync:.2f}   load average {load0:.1f} -> {load1:.1f}")


def rerun_bench(args, tmp, pa, pb):
    names = [f"rerun{i:05d}" for i in range(args.projects)]

    def one(name):
        path = os.path.join(tmp, f"{name}-1.0.tar.gz")
        big_sdist(path, name, "1.0", 256)
        code, body = upload(pa, *UP, name, "1.0", path)
        os.remove(path)
        if code != 200:
            sys.exit(f"upload of {name} failed: {code} {body}")

    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        list(pool.map(one, names))
    wait_files(pa, names[-1], 1)
    listing = os.path.join(tmp, "projects.txt")
    with open(listing, "w") as out:
        out.write("\n".join(names) + "\n")
    first, err = run_sync(args.binary, tmp, pa, pb, ["--include-packages-from", listing])
    memo, _ = get_json(pb, "/sync/cursors", ADMIN)
    if not memo or any(name not in memo for name in names):
        sys.exit(f"memo lacks projects after the first run: {err[-500:]}")
    memo = {name: memo[name] for name in names}

    load0 = os.getloadavg()[0]
    t_sync, err = run_sync(args.binary, tmp, pa, pb, ["--include-packages-from", listing])
    if "0 files" not in err:
        sys.exit(f"the rerun copied files: {err[-500:]}")
    config = os.path.join(tmp, "curl.cfg")
    with open(config, "w") as out:
        for i, name in enumerate(names):
            if i:
                out.write("next\n")
            out.write(f'url = "http://127.0.0.1:{pa}/simple/{name}/"\n')
            out.write('header = "Accept: application/vnd.pypi.simple.v1+json"\n')
            tag = memo[name]["etag"].replace("\\", "\\\\").replace('"', '\\"')  # quoted for curl's config
            out.write(f'header = "If-None-Match: {tag}"\n')
            out.write('output = "/dev/null"\nwrite-out = "%{http_code}\\n"\n')
    t0 = time.monotonic()
    r = subprocess.run(["curl", "-sS", "--parallel", "--parallel-max", "16", "-K", config],
                       capture_output=True, text=True, timeout=600)
    t_curl = time.monotonic() - t0
    load1 = os.getloadavg()[0]
    codes = r.stdout.split()
    if codes.count("304") < len(names) * 0.95:
        sys.exit(f"curl saw {codes.count('304')} of {len(names)} answers 304 ({sorted(set(codes))}, {r.stderr[:300]})")
    body = json.dumps(memo, separators=(",", ":"))
    per_project = len(body.encode()) / len(names)
    print(f"unchanged rerun over {len(names)} projects (first run {first:.1f} s):")
    print(f"  marlith sync  {t_sync:7.2f} s  {len(names) / t_sync:8.0f} projects/s")
    print(f"  curl -Z 16    {t_curl:7.2f} s  {len(names) / t_curl:8.0f} requests/s "
          f"({codes.count('304')} answered 304, {len(names) - codes.count('304')} failed)")
    print(f"  ratio (curl time / sync time) {t_curl / t_sync:.2f}   load average {load0:.1f} -> {load1:.1f}")
    print(f"memo: {per_project:.1f} bytes per project; passes 1 MiB at about {int(MEMO_LIMIT / per_project)} projects")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--binary", default=os.path.join(os.path.dirname(__file__), "..", "build", "marlith"))
    p.add_argument("--files", type=int, default=20)
    p.add_argument("--size-mib", type=int, default=50)
    p.add_argument("--concurrency", type=int, default=16)
    p.add_argument("--projects", type=int, default=2000)
    args = p.parse_args()
    args.binary = os.path.abspath(args.binary)
    src = ["--uploader-user", UP[0], "--uploader-pass", UP[1], "--worker-interval-secs", "1"]
    dst = ["--admin-user", ADMIN[0], "--admin-pass", ADMIN[1], "--worker-interval-secs", "1"]
    with tempfile.TemporaryDirectory(prefix="marlith-sync-bench-") as tmp:
        procs = []
        try:
            ports = [free_port() for _ in range(3)]
            for name, port, extra in (("a", ports[0], src), ("b", ports[1], dst), ("c", ports[2], dst)):
                procs.append(start_marlith(args.binary, os.path.join(tmp, name), port,
                                           os.path.join(tmp, f"{name}.log"), extra))
            print(f"load average at start {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
            if args.files:
                mirror_bench(args, tmp, procs[0], *ports)
            if args.projects:
                rerun_bench(args, tmp, ports[0], ports[1])
        finally:
            for proc in procs:
                stop(proc)


if __name__ == "__main__":
    main()
