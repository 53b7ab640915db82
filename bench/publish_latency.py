#!/usr/bin/python3
"""Time from an upload's acknowledgement to the file's presence in /simple/<name>/.

Starts `marlith serve` on a fresh data directory, uploads N small wheels one after
another through the legacy upload API and polls the project page after each, then
prints the median and p99 of the delay.

  bench/publish_latency.py [--marlith build/marlith] [--uploads 200] [--worker-interval 1]
"""
import argparse
import base64
import hashlib
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
import uuid
import zipfile


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wheel(directory, project, version):
    module = project.replace("-", "_")
    dist = f"{module}-{version}.dist-info"
    members = {
        f"{module}/__init__.py": f"VERSION = {version!r}\n",
        f"{dist}/METADATA": f"Metadata-Version: 2.1\nName: {project}\nVersion: {version}\n",
        f"{dist}/WHEEL": "Wheel-Version: 1.0\nGenerator: bench\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    members[f"{dist}/RECORD"] = "".join(f"{n},,\n" for n in members) + f"{dist}/RECORD,,\n"
    path = os.path.join(directory, f"{module}-{version}-py3-none-any.whl")
    with zipfile.ZipFile(path, "w") as z:
        for name, data in members.items():
            z.writestr(name, data)
    return path


def upload(port, auth, project, version, path):
    data = open(path, "rb").read()
    boundary = uuid.uuid4().hex
    fields = {":action": "file_upload", "protocol_version": "1", "name": project, "version": version,
              "filetype": "bdist_wheel", "pyversion": "py3", "sha256_digest": hashlib.sha256(data).hexdigest()}
    body = b"".join(f"--{boundary}\r\nContent-Disposition: form-data; name=\"{k}\"\r\n\r\n{v}\r\n".encode()
                    for k, v in fields.items())
    body += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"content\"; "
             f"filename=\"{os.path.basename(path)}\"\r\nContent-Type: application/octet-stream\r\n\r\n").encode()
    body += data + f"\r\n--{boundary}--\r\n".encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}/legacy/", data=body, method="POST")
    req.add_header("Content-Type", f"multipart/form-data; boundary={boundary}")
    req.add_header("Authorization", auth)
    with urllib.request.urlopen(req, timeout=60) as r:
        r.read()


def present(port, project, filename):
    req = urllib.request.Request(f"http://127.0.0.1:{port}/simple/{project}/")
    req.add_header("Accept", "application/vnd.pypi.simple.v1+json")
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return any(f["filename"] == filename for f in json.loads(r.read())["files"])
    except urllib.error.HTTPError:
        return False


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--marlith", default="build/marlith")
    ap.add_argument("--uploads", type=int, default=200)
    ap.add_argument("--worker-interval", default="1")
    args = ap.parse_args()
    port = free_port()
    with tempfile.TemporaryDirectory(prefix="marlith-latency-") as tmp:
        env = {k: v for k, v in os.environ.items() if not k.startswith("MARLITH_")}
        log = open(os.path.join(tmp, "serve.log"), "w")
        proc = subprocess.Popen([args.marlith, "serve", "--data-dir", os.path.join(tmp, "data"),
                                 "--bind-addr", f"127.0.0.1:{port}", "--uploader-user", "u", "--uploader-pass", "p",
                                 "--worker-interval-secs", args.worker_interval],
                                stdout=subprocess.DEVNULL, stderr=log, env=env)
        try:
            deadline = time.monotonic() + 30
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    if time.monotonic() > deadline or proc.poll() is not None:
                        sys.exit("marlith did not start")
                    time.sleep(0.05)
            auth = "Basic " + base64.b64encode(b"u:p").decode()
            delays = []
            for i in range(args.uploads):
                version = f"1.0.{i}"
                path = wheel(tmp, "latencypkg", version)
                upload(port, auth, "latencypkg", version, path)
                acked = time.monotonic()
                name = os.path.basename(path)
                while not present(port, "latencypkg", name):
                    if time.monotonic() - acked > 30:
                        sys.exit(f"{name} did not appear within 30 s")
                    time.sleep(0.005)
                delays.append(time.monotonic() - acked)
            delays.sort()
            p99 = delays[min(len(delays) - 1, int(len(delays) * 0.99))]
            print(f"uploads {len(delays)}  median {statistics.median(delays) * 1000:.1f} ms  "
                  f"p99 {p99 * 1000:.1f} ms  max {delays[-1] * 1000:.1f} ms  "
                  f"(worker interval {args.worker_interval} s, load {os.getloadavg()[0]:.1f})")
        finally:
            proc.send_signal(signal.SIGINT)
            proc.wait(timeout=30)


if __name__ == "__main__":
    main()
