#!/usr/bin/python3
"""Download throughput with the malware gate armed against advisories off, on this machine.

One data directory holds a small wheel and a larger source archive of a project that a
generated export of many malware advisories does not name (other projects and other
versions of this one are named). The same node is started twice over it, once with
`--advisory-feed ""` and once with `--advisory-feed <local zip> --malware-block true`,
alternating, and wrk measures each file; the ratio is armed / off (aim >= 0.95x).

  /usr/bin/python3 bench/advisories_gate_bench.py [--binary build/marlith] [--duration 8]
      [--advisories 20000] [--rounds 2]

Needs wrk; all traffic stays on 127.0.0.1.
"""
import argparse
import io
import json
import os
import statistics
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_bench import big_sdist, free_port, run_wrk, start_marlith, stop, upload, wheel_bytes  # noqa: E402

UP = ("bench", "bench-secret")
PROJECT = "gatebench"


def export(count):
    """`count` malware advisories: most name other projects, a few older versions of ours."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for i in range(count):
            name, versions = (PROJECT, [f"0.{i}"]) if i % 1000 == 0 else (f"evil-{i}", ["1.0"])
            doc = {"id": f"MAL-2024-{i}", "modified": "2024-01-01T00:00:00Z", "summary": "generated",
                   "affected": [{"package": {"ecosystem": "PyPI", "name": name}, "versions": versions}]}
            z.writestr(f"MAL-2024-{i}.json", json.dumps(doc))
    return buf.getvalue()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--binary", default=os.path.join(os.path.dirname(__file__), "..", "build", "marlith"))
    p.add_argument("--duration", type=int, default=8)
    p.add_argument("--advisories", type=int, default=20000)
    p.add_argument("--rounds", type=int, default=2)
    p.add_argument("--connections", type=int, default=32)
    p.add_argument("--threads", type=int, default=4)
    args = p.parse_args()
    creds = ["--uploader-user", UP[0], "--uploader-pass", UP[1], "--worker-interval-secs", "1"]
    with tempfile.TemporaryDirectory(prefix="marlith-gate-bench-") as tmp:
        data = os.path.join(tmp, "data")
        feed = os.path.join(tmp, "all.zip")
        with open(feed, "wb") as f:
            f.write(export(args.advisories))
        small = os.path.join(tmp, f"{PROJECT}-1.0-py3-none-any.whl")
        with open(small, "wb") as f:
            f.write(wheel_bytes(PROJECT, "1.0"))
        large = os.path.join(tmp, f"{PROJECT}-1.0.tar.gz")
        big_sdist(large, PROJECT, "1.0", 1 << 20)
        modes = {"off": ["--advisory-feed", ""],
                 "armed": ["--advisory-feed", feed, "--malware-block", "true"]}
        port = free_port()
        node = start_marlith(args.binary, data, port, os.path.join(tmp, "seed.log"), creds + modes["off"])
        try:
            for path in (small, large):
                code, body = upload(port, *UP, PROJECT, "1.0", path)
                if code != 200:
                    sys.exit(f"upload failed: {code} {body}")
        finally:
            stop(node)
        results = {(m, f): [] for m in modes for f in ("small", "large")}
        for r in range(args.rounds):
            for mode, extra in modes.items():
                port = free_port()
                node = start_marlith(args.binary, data, port, os.path.join(tmp, f"{mode}-{r}.log"), creds + extra)
                try:
                    for label, path in (("small", small), ("large", large)):
                        url = f"http://127.0.0.1:{port}/files/{PROJECT}/{os.path.basename(path)}"
                        res = run_wrk(url, [], args.duration, args.connections, args.threads)
                        if res["note"]:
                            sys.exit(f"{mode} {label}: {res['note']}")
                        results[(mode, label)].append(res["rps"])
                finally:
                    stop(node)
        print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores; {args.advisories} advisories, "
              f"{args.rounds} rounds of {args.duration} s, {args.connections} connections")
        for label, size in (("small", os.path.getsize(small)), ("large", os.path.getsize(large))):
            off = statistics.mean(results[("off", label)])
            armed = statistics.mean(results[("armed", label)])
            print(f"{label:>5} file ({size} bytes): off {off:.0f} req/s, armed {armed:.0f} req/s, {armed / off:.3f}x")


if __name__ == "__main__":
    main()
