#!/usr/bin/python3
"""HTTP benchmark: marlith against nginx serving the same bytes, on this machine.

Each case is fetched once from marlith; those exact bytes (and, for gzip
cases, the gzip body marlith sends) are written into nginx's root, so both
servers answer identical bodies. Then, per case and per server, wrk measures
HTTP/1.1 and h2load measures cleartext HTTP/2 (prior knowledge), and a table
gives requests/s (or MiB/s), p99 latency and the ratio marlith/nginx.

  /usr/bin/python3 bench/http_bench.py                       # favicon only
  /usr/bin/python3 bench/http_bench.py --prepare /tmp/bd     # make a data dir
  /usr/bin/python3 bench/http_bench.py --data-dir /tmp/bd --project benchpkg

Needs wrk, h2load (nghttp2-client), nginx (nginx-light) and curl; see
scripts/setup. All traffic stays on 127.0.0.1; every run is bounded in time.
"""
import argparse
import hashlib
import io
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile

SIMPLE_JSON = "application/vnd.pypi.simple.v1+json"
DOWNLOAD_BYTES = 100 * 1024 * 1024
MiB = 1024 * 1024


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, what, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        if proc.poll() is not None:
            sys.exit(f"{what} exited with status {proc.returncode} before listening")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                sys.exit(f"{what} did not start listening on port {port}")
            time.sleep(0.05)


def stop(proc, timeout=20):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def start_marlith(binary, data_dir, port, log_path, extra=()):
    env = {k: v for k, v in os.environ.items() if not k.startswith("MARLITH_")}
    env["MARLITH_ADVISORY_FEED"] = ""  # no feed: nothing but loopback is reached
    log = open(log_path, "ab")
    proc = subprocess.Popen(
        [binary, "serve", "--data-dir", data_dir, "--bind-addr", f"127.0.0.1:{port}", *extra],
        env=env, stdout=log, stderr=log, stdin=subprocess.DEVNULL)
    wait_listening(port, proc, "marlith serve")
    return proc


def curl_get(url, headers, out_path, proto="h1"):
    """One GET; the body goes to `out_path`. Returns (status, headers by lower-case name)."""
    args = ["curl", "-sS", "--http1.1" if proto == "h1" else "--http2-prior-knowledge", "-o", out_path, "-D", "-", url]
    for h in headers:
        args += ["-H", h]
    r = subprocess.run(args, capture_output=True, timeout=300)
    if r.returncode != 0:
        sys.exit(f"curl {url} failed: {r.stderr.decode(errors='replace')}")
    lines = r.stdout.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    fields = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            fields.setdefault(name.strip().lower(), value.strip())
    return status, fields


# ---------------------------------------------------------------- --prepare

def wheel_bytes(project, version):
    """A small, valid wheel: METADATA, WHEEL and RECORD in its .dist-info."""
    dist = f"{project}-{version}.dist-info"
    members = {
        f"{project}/__init__.py": f"__version__ = {version!r}\n".encode(),
        f"{dist}/METADATA": (f"Metadata-Version: 2.1\nName: {project}\nVersion: {version}\n"
                             f"Summary: benchmark fixture\nRequires-Python: >=3.8\n").encode(),
        f"{dist}/WHEEL": b"Wheel-Version: 1.0\nGenerator: http_bench\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    record = "".join(f"{name},,\n" for name in members) + f"{dist}/RECORD,,\n"
    members[f"{dist}/RECORD"] = record.encode()
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members.items():
            z.writestr(zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0)), data)
    return buf.getvalue()


def big_sdist(path, project, version, size):
    """A source archive of about `size` bytes: incompressible content, gzip level 1."""
    base = f"{project}-{version}"
    payload = os.urandom(size)
    pkg_info = f"Metadata-Version: 2.1\nName: {project}\nVersion: {version}\n".encode()
    with tarfile.open(path, "w:gz", compresslevel=1) as t:
        for name, data in ((f"{base}/PKG-INFO", pkg_info), (f"{base}/blob.bin", payload)):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mtime = 1704067200
            t.addfile(info, io.BytesIO(data))


def upload(port, user, password, project, version, path):
    digest = hashlib.sha256(open(path, "rb").read()).hexdigest()
    args = ["curl", "-sS", "-o", "-", "-w", "\n%{http_code}", "-u", f"{user}:{password}",
            "-F", ":action=file_upload", "-F", "protocol_version=1", "-F", f"name={project}",
            "-F", f"version={version}", "-F", f"sha256_digest={digest}",
            "-F", f"content=@{path};type=application/octet-stream",
            f"http://127.0.0.1:{port}/legacy/"]
    r = subprocess.run(args, capture_output=True, timeout=600)
    if r.returncode != 0:
        sys.exit(f"upload of {path} failed: {r.stderr.decode(errors='replace')}")
    body, _, code = r.stdout.decode(errors="replace").rpartition("\n")
    return int(code), body.strip()


def prepare(args):
    data_dir = os.path.abspath(args.prepare)
    os.makedirs(data_dir, exist_ok=True)
    project = args.project
    port = free_port()
    with tempfile.TemporaryDirectory(prefix="marlith-bench-prep-") as tmp:
        proc = start_marlith(args.marlith, data_dir, port, os.path.join(tmp, "serve.log"),
                             ["--uploader-user", args.uploader_user, "--uploader-pass", args.uploader_pass])
        try:
            big_version = "2.0.0"
            big_path = os.path.join(tmp, f"{project}-{big_version}.tar.gz")

            def files():
                # Generated one by one, so a server without the upload route is found out at once.
                for i in range(args.wheels):
                    version = f"1.0.{i}"
                    path = os.path.join(tmp, f"{project}-{version}-py3-none-any.whl")
                    with open(path, "wb") as f:
                        f.write(wheel_bytes(project, version))
                    yield version, path
                big_sdist(big_path, project, big_version, DOWNLOAD_BYTES)
                yield big_version, big_path

            total = args.wheels + 1
            for n, (version, path) in enumerate(files(), 1):
                code, body = upload(port, args.uploader_user, args.uploader_pass, project, version, path)
                if code == 404:
                    sys.exit("the upload route POST /legacy/ answered 404: this marlith build has no upload "
                             "handler yet, so no data directory can be prepared")
                if code not in (200, 201):
                    sys.exit(f"upload of {os.path.basename(path)} answered {code}: {body}")
                os.unlink(path)
                if n % 100 == 0 or n == total:
                    print(f"prepare: uploaded {n}/{total}", file=sys.stderr)
        finally:
            stop(proc)
            if proc.returncode not in (0, None, -signal.SIGTERM):
                print(f"prepare: serve log in {tmp}/serve.log:\n" + open(os.path.join(tmp, "serve.log")).read()[-4000:],
                      file=sys.stderr)
    print(f"prepared {data_dir}: project {project}, {args.wheels} wheels and {os.path.basename(big_path)}")


# ---------------------------------------------------------------- nginx

NGINX_CONF = """\
worker_processes {workers};
daemon off;
master_process on;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{
    worker_connections 4096;
}}
http {{
    access_log off;
    sendfile on;
    tcp_nopush on;
    tcp_nodelay on;
    keepalive_timeout 75s;
    keepalive_requests 1000000;
    http2_max_concurrent_streams 128;
    gzip off;
    gzip_vary on;
    etag on;
    client_body_temp_path {prefix}/client_body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    server {{
        # nginx 1.22 speaks only HTTP/2 on a cleartext http2 listener: one port each.
        listen 127.0.0.1:{port};
        listen 127.0.0.1:{h2_port} http2;
        root {prefix}/root;
{locations}
    }}
}}
"""


def start_nginx(prefix, port, h2_port, workers, locations):
    os.makedirs(os.path.join(prefix, "root"), exist_ok=True)
    blocks = []
    for path, content_type, gzip_static in locations:
        # gzip_static only where a .gz exists, so other cases cost no extra open().
        blocks.append(f"        location = {path} {{\n            types {{ }}\n"
                      f"            default_type \"{content_type}\";\n"
                      f"            gzip_static {'on' if gzip_static else 'off'};\n        }}")
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(workers=workers, prefix=prefix, port=port, h2_port=h2_port,
                                   locations="\n".join(blocks)))
    proc = subprocess.Popen(["nginx", "-p", prefix, "-c", conf, "-e", os.path.join(prefix, "error.log")],
                            stdout=subprocess.DEVNULL, stderr=open(os.path.join(prefix, "nginx.out"), "wb"),
                            stdin=subprocess.DEVNULL)
    try:
        wait_listening(port, proc, "nginx")
        wait_listening(h2_port, proc, "nginx")
    except SystemExit:
        print(open(os.path.join(prefix, "nginx.out")).read(), file=sys.stderr)
        raise
    return proc


# ---------------------------------------------------------------- load tools

UNIT = {"us": 1e-3, "ms": 1.0, "s": 1000.0, "m": 60000.0, "h": 3600000.0}


def parse_duration_ms(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s|m|h)", text)
    return float(m.group(1)) * UNIT[m.group(2)]


def parse_binary_bytes(text):
    m = re.fullmatch(r"([\d.]+)([KMGT]?)B", text)
    return float(m.group(1)) * 1024 ** " KMGT".index(m.group(2) or " ")


def run_timed(args, threads, timeout):
    """Runs a load generator; also returns how busy its threads were (CPU time over wall time x threads)."""
    before, began = os.times(), time.monotonic()
    r = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    after, wall = os.times(), time.monotonic() - began
    cpu = (after.children_user - before.children_user) + (after.children_system - before.children_system)
    return r, cpu / (wall * threads) if wall > 0 and threads > 0 else None


def run_wrk(url, headers, duration, connections, threads):
    args = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{duration}s", "--latency"]
    for h in headers:
        args += ["-H", h]
    r, busy = run_timed(args + [url], threads, duration + 120)
    out = r.stdout
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    p99 = re.search(r"^\s+99%\s+(\S+)", out, re.M)
    transfer = re.search(r"Transfer/sec:\s+(\S+)", out)
    non2xx = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    errors = re.search(r"Socket errors:.*", out)
    if r.returncode != 0 or not rps or not p99:
        raise RuntimeError(f"wrk failed ({r.returncode}): {out}{r.stderr}")
    note = []
    if non2xx:
        note.append(f"{non2xx.group(1)} non-2xx")
    if errors:
        note.append(errors.group(0).strip())
    total = re.search(r"(\d+) requests in [\d.]+\w+, (\S+) read", out)
    return {"rps": float(rps.group(1)), "p99_ms": parse_duration_ms(p99.group(1)),
            "requests": int(total.group(1)) if total else None,
            "bytes": parse_binary_bytes(total.group(2)) if total else None,
            "mib_s": parse_binary_bytes(transfer.group(1)) / MiB if transfer else None, "note": "; ".join(note),
            "client_busy": busy}


def run_h2load(url, headers, requests, connections, streams, threads, log_path):
    args = ["h2load", f"-n{requests}", f"-c{connections}", f"-m{streams}", f"-t{threads}",
            f"--log-file={log_path}"]
    for h in headers:
        args += ["-H", h]
    r, busy = run_timed(args + [url], threads, 900)
    out = r.stdout
    finished = re.search(r"finished in ([\d.]+)(us|ms|s|m|h), ([\d.]+) req/s", out)
    traffic = re.search(r"traffic: \S+ \((\d+)\) total", out)
    status = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", out)
    reqs = re.search(r"requests: \d+ total, \d+ started, \d+ done, (\d+) succeeded, (\d+) failed, (\d+) errored", out)
    if r.returncode != 0 or not finished:
        raise RuntimeError(f"h2load failed ({r.returncode}): {out}{r.stderr}")
    seconds = parse_duration_ms(finished.group(1) + finished.group(2)) / 1000.0
    times = []
    with open(log_path) as f:
        for line in f:
            parts = line.split("\t")
            if len(parts) >= 3 and parts[1].startswith("2"):
                times.append(int(parts[2]))
    times.sort()
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))] / 1000.0 if times else float("nan")
    note = []
    if reqs and (int(reqs.group(2)) or int(reqs.group(3))):
        note.append(f"{reqs.group(2)} failed, {reqs.group(3)} errored")
    if status and any(int(status.group(i)) for i in (2, 3, 4)):
        note.append(f"status {status.group(2)} 3xx {status.group(3)} 4xx {status.group(4)} 5xx")
    mib_s = int(traffic.group(1)) / MiB / seconds if traffic and seconds > 0 else None
    return {"rps": float(finished.group(3)), "p99_ms": p99, "mib_s": mib_s, "note": "; ".join(note),
            "requests": int(reqs.group(1)) if reqs else None,
            "bytes": int(traffic.group(1)) if traffic else None, "client_busy": busy}


# ---------------------------------------------------------------- cpu time

TICK = os.sysconf("SC_CLK_TCK")


def process_cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime, all threads


def server_cpu_seconds(pid, with_children):
    """CPU time of a server: nginx's work is done by its workers, the master's children."""
    total = process_cpu_seconds(pid)
    if with_children:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                for child in f.read().split():
                    try:
                        total += process_cpu_seconds(int(child))
                    except OSError:
                        pass
    return total


# ---------------------------------------------------------------- cases

class Case:
    def __init__(self, name, path, headers, nginx_path, throughput=False, h2_requests=None):
        self.name = name
        self.path = path
        self.headers = headers
        self.nginx_path = nginx_path
        self.throughput = throughput  # report MiB/s instead of requests/s
        self.h2_requests = h2_requests


def pick_download(marlith_url, project, tmp):
    """The largest file of the project per its JSON page, or None."""
    out = os.path.join(tmp, "pick.json")
    status, _ = curl_get(f"{marlith_url}/simple/{project}/", [f"Accept: {SIMPLE_JSON}"], out)
    if status != 200:
        return None
    files = json.load(open(out)).get("files", [])
    sized = [f for f in files if isinstance(f.get("size"), int)]
    if not sized:
        return None
    return max(sized, key=lambda f: f["size"])["filename"]


def build_cases(args, marlith_url, root, tmp):
    """Fetches every case once from marlith and lays its bytes into nginx's root.

    Returns (cases, locations for nginx, skipped messages)."""
    cases, locations, skipped = [], [], []
    want = set(args.cases)

    if "favicon" in want:
        out = os.path.join(root, "favicon.ico")
        status, fields = curl_get(f"{marlith_url}/favicon.ico", [], out)
        if status != 200:
            skipped.append(f"favicon: marlith answered {status}")
        else:
            locations.append(("/favicon.ico", fields.get("content-type", "image/x-icon"), False))
            cases.append(Case("favicon", "/favicon.ico", [], "/favicon.ico", h2_requests=args.h2_requests))

    if "health" in want:
        out = os.path.join(root, "health")
        status, fields = curl_get(f"{marlith_url}/health", [], out)
        if status != 200:
            skipped.append(f"health: marlith answered {status}")
        else:
            locations.append(("/health", fields.get("content-type", "application/json"), False))
            cases.append(Case("health", "/health", [], "/health", h2_requests=args.h2_requests))

    if "page" in want:
        page = f"/project/{args.project}/"
        out = os.path.join(root, "page")
        status, fields = curl_get(marlith_url + page, [], out) if args.data_dir else (None, {})
        if status != 200:
            skipped.append(f"page: marlith answered {status} for {page} (needs --data-dir)")
        else:
            # The page is cached for the index-cache lifetime; this is that cached path.
            locations.append(("/page", fields.get("content-type", "text/html"), False))
            cases.append(Case("project page", page, [], "/page", h2_requests=args.h2_requests))

    if "simple" in want:
        if not args.data_dir:
            skipped.append("simple: needs --data-dir (see --prepare)")
        else:
            for kind, accept in (("html", "text/html"), ("json", SIMPLE_JSON)):
                page = f"/simple/{args.project}/"
                dest_dir = os.path.join(root, "simple", kind)
                os.makedirs(dest_dir, exist_ok=True)
                plain = os.path.join(dest_dir, "index")
                status, fields = curl_get(marlith_url + page, [f"Accept: {accept}"], plain)
                if status == 404:
                    skipped.append(f"simple {kind}: marlith answered 404 for {page} (route not mounted "
                                   "or project missing)")
                    continue
                if status != 200:
                    skipped.append(f"simple {kind}: marlith answered {status} for {page}")
                    continue
                content_type = fields.get("content-type", "application/octet-stream")
                nginx_path = f"/simple/{kind}/index"
                locations.append((nginx_path, content_type, True))
                cases.append(Case(f"simple {kind} plain", page, [f"Accept: {accept}"], nginx_path,
                                  h2_requests=args.h2_requests))
                gz = plain + ".gz"
                status, fields = curl_get(marlith_url + page, [f"Accept: {accept}", "Accept-Encoding: gzip"], gz)
                if status != 200 or fields.get("content-encoding") != "gzip":
                    os.unlink(gz)
                    skipped.append(f"simple {kind} gzip: marlith answered {status} without gzip "
                                   f"(content-encoding {fields.get('content-encoding')!r})")
                    continue
                cases.append(Case(f"simple {kind} gzip", page, [f"Accept: {accept}", "Accept-Encoding: gzip"],
                                  nginx_path, h2_requests=args.h2_requests))

    if "download" in want:
        if not args.data_dir:
            skipped.append("download: needs --data-dir (see --prepare)")
        else:
            name = args.file or pick_download(marlith_url, args.project, tmp) or f"{args.project}-2.0.0.tar.gz"
            path = f"/files/{args.project}/{name}"
            dest_dir = os.path.join(root, "files")
            os.makedirs(dest_dir, exist_ok=True)
            dest = os.path.join(dest_dir, "download")
            status, fields = curl_get(marlith_url + path, [], dest)
            if status == 404:
                os.unlink(dest)
                skipped.append(f"download: marlith answered 404 for {path} (route not mounted or file missing)")
            elif status != 200:
                os.unlink(dest)
                skipped.append(f"download: marlith answered {status} for {path}")
            else:
                size = os.path.getsize(dest)
                locations.append(("/files/download", fields.get("content-type", "application/octet-stream"), False))
                # h2load counts requests, not time: about as many bytes as ten seconds would move.
                cases.append(Case(f"download {size / MiB:.0f} MiB", path, [], "/files/download", throughput=True,
                                  h2_requests=args.h2_download_requests))
                # The middle half of the file, as a resumed or parallel download asks for it.
                first, last = size // 4, size - size // 4 - 1
                cases.append(Case(f"ranged {(last - first + 1) / MiB:.0f} MiB", path, [f"Range: bytes={first}-{last}"],
                                  "/files/download", throughput=True, h2_requests=args.h2_download_requests))
    return cases, locations, skipped


def fmt_cpu(res, per_mib):
    if per_mib:
        return f"{res['cpu_s'] / (res['bytes'] / MiB) * 1e6:.0f} us/MiB" if res.get("bytes") else "-"
    return f"{res['cpu_s'] / res['requests'] * 1e6:.1f} us/req" if res.get("requests") else "-"


# A load generator whose threads are this busy sets the pace itself.
SATURATED = 0.9


def fmt_busy(res):
    return f"{res['client_busy'] * 100:.0f}%" if res.get("client_busy") is not None else "-"


def fmt_ratio(a, b):
    return f"{a / b:.2f}" if a and b else "-"


def print_table(rows):
    head = ["case", "proto", "marlith", "nginx", "ratio", "p99 marlith", "p99 nginx", "ratio",
            "cpu marlith", "cpu nginx", "client busy"]
    lines = [head]
    for case, proto, m, n in rows:
        if case.throughput:
            mv, nv, unit = m["mib_s"], n["mib_s"], " MiB/s"
        else:
            mv, nv, unit = m["rps"], n["rps"], " req/s"
        lines.append([case.name, proto, f"{mv:.0f}{unit}", f"{nv:.0f}{unit}", fmt_ratio(mv, nv),
                      f"{m['p99_ms']:.2f} ms", f"{n['p99_ms']:.2f} ms",
                      # lower is better for latency: the ratio is nginx/marlith so that 1.0+ is as good
                      fmt_ratio(n["p99_ms"], m["p99_ms"]), fmt_cpu(m, case.throughput), fmt_cpu(n, case.throughput),
                      f"{fmt_busy(m)} / {fmt_busy(n)}"])
    widths = [max(len(r[i]) for r in lines) for i in range(len(head))]
    for i, r in enumerate(lines):
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
        if i == 0:
            print("  ".join("-" * w for w in widths))
    print("ratio columns: marlith/nginx for throughput, nginx/marlith for p99 (both: higher is better);")
    print("cpu: the server's CPU time (user+system, all threads/workers) per request or per MiB sent,")
    print("which a busy machine disturbs less than the rates;")
    print("client busy: the load generator's CPU time over its threads' wall time, against marlith / nginx")
    saturated = [f"{case.name} {proto}" for case, proto, m, n in rows
                 if min(m.get("client_busy") or 0, n.get("client_busy") or 0) >= SATURATED]
    if saturated:
        print(f"note: the load generator was saturated ({', '.join(saturated)}): there the rates are the "
              "client's pace against each server, and the cpu columns compare the servers")
    for case, proto, m, n in rows:
        for who, res in (("marlith", m), ("nginx", n)):
            if res["note"]:
                print(f"note: {case.name} {proto} {who}: {res['note']}")


def bench(args):
    for tool in ("wrk", "h2load", "nginx", "curl"):
        if not shutil.which(tool) and not os.path.exists(f"/usr/sbin/{tool}"):
            sys.exit(f"{tool} not found; run scripts/setup")
    if not os.path.exists(args.marlith):
        sys.exit(f"marlith binary not found at {args.marlith}; build first")
    parent = os.path.dirname(os.path.abspath(args.data_dir)) if args.data_dir else None
    tmp = tempfile.mkdtemp(prefix="marlith-bench-", dir=parent)
    os.chmod(tmp, 0o755)  # nginx's workers run as another user when started by root
    marlith = nginx = None
    try:
        data_dir = os.path.abspath(args.data_dir) if args.data_dir else os.path.join(tmp, "data")
        mport, nport, n2port = free_port(), free_port(), free_port()
        marlith = start_marlith(args.marlith, data_dir, mport, os.path.join(tmp, "marlith.log"))
        marlith_url = f"http://127.0.0.1:{mport}"
        prefix = os.path.join(tmp, "nginx")
        root = os.path.join(prefix, "root")
        os.makedirs(root)
        cases, locations, skipped = build_cases(args, marlith_url, root, tmp)
        for s in skipped:
            print(f"skip: {s}", file=sys.stderr)
        if not cases:
            sys.exit("no case to run")
        nginx = start_nginx(prefix, nport, n2port, args.workers, locations)
        nginx_url = {"h1": f"http://127.0.0.1:{nport}", "h2": f"http://127.0.0.1:{n2port}"}
        # nginx must hand out the very bytes marlith does.
        for case in cases:
            for proto in args.protocols:
                a, b = os.path.join(tmp, "cmp-a"), os.path.join(tmp, "cmp-b")
                curl_get(marlith_url + case.path, case.headers, a, proto)
                curl_get(nginx_url[proto] + case.nginx_path, case.headers, b, proto)
                if not same_file(a, b):
                    args.keep = True
                    sys.exit(f"{case.name} {proto}: nginx and marlith bodies differ (kept in {tmp})")
                os.unlink(a)
                os.unlink(b)

        print(f"load average before: {' '.join(open('/proc/loadavg').read().split()[:3])}; "
              f"{os.cpu_count()} logical processors; nginx workers {args.workers}, "
              f"marlith one worker thread per logical processor", file=sys.stderr)
        rows = []
        for case in cases:
            for proto in args.protocols:
                results = {}
                for who, base, path, proc in (("marlith", marlith_url, case.path, marlith),
                                              ("nginx", nginx_url[proto], case.nginx_path, nginx)):
                    print(f"run: {case.name} {proto} {who}", file=sys.stderr)
                    cpu_before = server_cpu_seconds(proc.pid, who == "nginx")
                    if proto == "h1":
                        res = run_wrk(base + path, case.headers, args.duration, args.connections, args.threads)
                    else:
                        res = run_h2load(base + path, case.headers, case.h2_requests, args.connections,
                                         args.streams, args.threads, os.path.join(tmp, "h2load.log"))
                    res["cpu_s"] = server_cpu_seconds(proc.pid, who == "nginx") - cpu_before
                    results[who] = res
                    if marlith.poll() is not None:
                        sys.exit(f"marlith exited with {marlith.returncode} during the run; log in {tmp}")
                rows.append((case, "HTTP/1.1" if proto == "h1" else "HTTP/2", results["marlith"], results["nginx"]))
        if args.counting:
            # The same data directory behind a node that counts nothing: the cost of counting.
            oport = free_port()
            off = start_marlith(args.marlith, data_dir, oport, os.path.join(tmp, "marlith-off.log"),
                                ["--download-stats", "false"])
            try:
                for case in [c for c in cases if c.name.startswith("download")]:
                    on = run_wrk(marlith_url + case.path, case.headers, args.duration, args.connections, args.threads)
                    no = run_wrk(f"http://127.0.0.1:{oport}" + case.path, case.headers, args.duration,
                                 args.connections, args.threads)
                    key = "mib_s" if case.throughput else "rps"
                    print(f"counting on/off, {case.name} HTTP/1.1: {on.get(key, 0):.0f} / {no.get(key, 0):.0f} "
                          f"= {on.get(key, 0) / max(no.get(key, 1), 1e-9):.3f}", file=sys.stderr)
            finally:
                stop(off)
        print(f"load average after: {' '.join(open('/proc/loadavg').read().split()[:3])}", file=sys.stderr)
        print_table(rows)
    finally:
        stop(nginx)
        stop(marlith)
        if args.keep:
            print(f"kept {tmp}", file=sys.stderr)
        else:
            shutil.rmtree(tmp, ignore_errors=True)


def same_file(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(MiB), fb.read(MiB)
            if x != y:
                return False
            if not x:
                return True


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--marlith", default="build/marlith", help="the marlith binary (default build/marlith)")
    p.add_argument("--data-dir", help="a prepared data directory (see --prepare); without it only the favicon runs")
    p.add_argument("--project", default="benchpkg", help="project of the index and download cases")
    p.add_argument("--file", help="file to download (default: the project's largest file)")
    p.add_argument("--prepare", metavar="DIR", help="create a data directory for the benchmark and exit")
    p.add_argument("--wheels", type=int, default=500, help="wheels that --prepare uploads (default 500)")
    p.add_argument("--uploader-user", default="bench", help="uploader credential used by --prepare")
    p.add_argument("--uploader-pass", default="bench-pass", help="uploader credential used by --prepare")
    p.add_argument("--cases", nargs="+", default=["favicon", "health", "page", "simple", "download"],
                   choices=["favicon", "health", "page", "simple", "download"])
    p.add_argument("--counting", action="store_true",
                   help="also run the download case against a second marlith with --download-stats false")
    p.add_argument("--protocols", nargs="+", default=["h1", "h2"], choices=["h1", "h2"])
    p.add_argument("--workers", type=int, default=os.cpu_count(),
                   help="nginx worker processes (default: logical processors, as marlith's worker threads)")
    p.add_argument("--duration", type=int, default=10, help="wrk seconds per run (default 10)")
    p.add_argument("--connections", type=int, default=64)
    p.add_argument("--threads", type=int, default=4, help="load generator threads")
    p.add_argument("--streams", type=int, default=10, help="h2load concurrent streams per connection")
    p.add_argument("--h2-requests", type=int, default=500000, help="h2load requests for the small-body cases")
    p.add_argument("--h2-download-requests", type=int, default=256, help="h2load requests for the download case")
    p.add_argument("--keep", action="store_true", help="keep the temporary directory (logs, nginx root)")
    args = p.parse_args()
    args.marlith = os.path.abspath(args.marlith)
    if args.prepare:
        prepare(args)
    else:
        bench(args)


if __name__ == "__main__":
    main()
