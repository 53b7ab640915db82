#!/usr/bin/env python3
"""verify-chain's replay of N committed files against `cat` of the same sidecars.

    bench/chain_replay_bench.py [--files 100000] [--bin build/marlith] [--also OTHER_BIN]

Builds a data directory with N stored files, their sidecars and one link per
1,000 files, then times `marlith verify-chain` and `cat` over every sidecar
(page cache warm for both). Prints both times and the ratio cat/verify-chain
(1.0 means as fast as reading the sidecars; the aim is >= 0.5). --also times a
second binary (an earlier build, say) on the same data in the same run.
"""
import argparse, hashlib, json, os, pathlib, subprocess, tempfile, time

ap = argparse.ArgumentParser()
ap.add_argument("--files", type=int, default=100000)
ap.add_argument("--bin", default=str(pathlib.Path(__file__).resolve().parents[1] / "build" / "marlith"))
ap.add_argument("--runs", type=int, default=3)
ap.add_argument("--also", help="another marlith binary to time on the same data")
args = ap.parse_args()

with tempfile.TemporaryDirectory() as tmp:
    data = pathlib.Path(tmp) / "data"
    sidecars = []
    links, prev, commit = [], "", {}
    chain = data / "_transparency" / "chain"
    chain.mkdir(parents=True)
    for i in range(args.files):
        project = f"p{i // 10}"
        name = f"{project}-{i % 10}.0.tar.gz"
        d = data / "packages" / project
        d.mkdir(parents=True, exist_ok=True)
        content = f"file {i}".encode()
        (d / name).write_bytes(content)
        sha = hashlib.sha256(content).hexdigest()
        sc = d / (name + ".meta.json")
        sc.write_text(json.dumps({"sha256": sha, "size": len(content), "version": f"{i % 10}.0",
                                  "upload-time": "2025-01-01T00:00:00Z"}, separators=(",", ":")))
        sidecars.append(str(sc))
        commit.setdefault(project, {})[name] = sha
        # One link per 100 whole projects: a project split over two links would
        # leave only its later files committed.
        if (len(commit) == 100 and i % 10 == 9) or i == args.files - 1:
            seq = len(links)
            body = {"seq": seq, "prev-sha256": prev, "created": "2025-03-01T12:00:00Z",
                    "packages": {p: dict(sorted(f.items())) for p, f in sorted(commit.items())}}
            raw = json.dumps(body, separators=(",", ":")).encode()
            (chain / f"{seq:016}.json").write_bytes(raw)
            links.append(raw)
            prev = hashlib.sha256(raw).hexdigest()
            commit = {}
    list_file = pathlib.Path(tmp) / "sidecars.txt"
    list_file.write_text("\0".join(sidecars))

    def timed(cmd):
        best = None
        for _ in range(args.runs):
            t = time.perf_counter()
            r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            dt = time.perf_counter() - t
            assert r.returncode == 0, (cmd, r.returncode)
            best = dt if best is None else min(best, dt)
        return best

    cat_cmd = ["sh", "-c", f"xargs -0 cat < {list_file} > /dev/null"]
    timed(cat_cmd)  # warm the page cache
    print(f"files {args.files}, links {len(links)}")
    for binary in [args.bin] + ([args.also] if args.also else []):
        verify_t = timed([binary, "verify-chain", "--data-dir", str(data)])
        cat_t = timed(cat_cmd)
        print(f"{binary}: verify-chain {verify_t:.3f} s, cat of sidecars {cat_t:.3f} s, "
              f"ratio cat/verify {cat_t / verify_t:.2f}")
    print(f"load average {os.getloadavg()}")
