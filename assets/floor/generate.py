#!/usr/bin/env python3
"""Builds the embedded malware floor asset from OSV PyPI advisories.

Input: OSV advisory documents, as a directory of *.json files or an OSV export zip
(e.g. PyPI/all.zip). Output: one gzip member holding a compact FloorFile,
{"built_unix": N, "rules": {project: [[id, "*" | [versions...]], ...]}}.

Only live malware advisories (ids beginning "MAL-", not withdrawn) count. Each
affected PyPI project gets one rule per advisory: its explicit version list when it
has one and no range opens at "0", else "*" (every version).

  assets/floor/generate.py assets/floor/sample assets/malware-floor.json.gz --built-unix 1766102400
"""
import argparse, gzip, io, json, os, re, sys, time, zipfile


def normalize(name):
    return re.sub(r"[-_.]+", "-", name).lower().strip("-")


def documents(source):
    if os.path.isdir(source):
        for entry in sorted(os.listdir(source)):
            if entry.endswith(".json"):
                with open(os.path.join(source, entry), "rb") as f:
                    yield f.read()
    else:
        with zipfile.ZipFile(source) as z:
            for info in z.infolist():
                if info.filename.endswith(".json") and info.file_size <= 8 * 1024 * 1024:
                    yield z.read(info)


def scope_of(affected):
    for r in affected.get("ranges") or []:
        events = r.get("events") or []
        if len(events) == 1 and events[0].get("introduced") == "0" and events[0].get("fixed") is None:
            return "*"
    versions = affected.get("versions") or []
    return list(versions) if versions else "*"


def build(source):
    rules = {}
    for raw in documents(source):
        try:
            doc = json.loads(raw)
        except ValueError:
            continue
        if not isinstance(doc, dict):
            continue
        adv_id = doc.get("id") or ""
        if not adv_id.startswith("MAL-") or len(adv_id) > 128 or doc.get("withdrawn") is not None:
            continue
        for affected in doc.get("affected") or []:
            package = affected.get("package") or {}
            if (package.get("ecosystem") or "").lower() != "pypi":
                continue
            name = normalize(package.get("name") or "")
            if name:
                rules.setdefault(name, []).append([adv_id, scope_of(affected)])
    return {name: rules[name] for name in sorted(rules)}


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("source", help="directory of OSV *.json documents, or an OSV export zip")
    p.add_argument("output", help="the gzip asset to write")
    p.add_argument("--built-unix", type=int, default=int(os.environ.get("SOURCE_DATE_EPOCH", time.time())))
    a = p.parse_args()
    doc = {"built_unix": a.built_unix, "rules": build(a.source)}
    text = json.dumps(doc, separators=(",", ":"), ensure_ascii=False).encode()
    buf = io.BytesIO()
    with gzip.GzipFile(fileobj=buf, mode="wb", mtime=0, filename="") as g:
        g.write(text)
    with open(a.output, "wb") as f:
        f.write(buf.getvalue())
    print(f"{a.output}: {len(doc['rules'])} projects, {len(buf.getvalue())} bytes", file=sys.stderr)


if __name__ == "__main__":
    main()
