#!/usr/bin/env bash
# Loads a generated 100,000-member OSV export with the advisory loader and compares
# its time and peak memory with `unzip -p` over the same archive.
#   bench/advisories_parse.sh [build-dir]
set -euo pipefail
build=${1:-build}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
/usr/bin/python3 - "$dir/all.zip" <<'PY'
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for i in range(100000):
        kind = "MAL" if i % 3 == 0 else "PYSEC"
        doc = {"id": f"{kind}-2024-{i}", "modified": "2024-01-01T00:00:00Z", "summary": "synthetic advisory",
               "affected": [{"package": {"ecosystem": "PyPI", "name": f"pkg-{i % 20000}"},
                             "ranges": [{"type": "ECOSYSTEM", "events": [{"introduced": "0"}, {"fixed": "1.%d" % (i % 9)}]}],
                             "versions": ["1.0", "1.1"]}]}
        z.writestr(f"{kind}-2024-{i}.json", json.dumps(doc))
PY
echo "archive: $(stat -c %s "$dir/all.zip") bytes; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/time -f "unzip -p: %e s, peak %M KiB" unzip -p "$dir/all.zip" >/dev/null
MARLITH_BENCH_FEED="$dir/all.zip" /usr/bin/time -f "loader (3 runs + setup): %e s, peak %M KiB" \
  "$build/benchmarks" --benchmark_filter=BM_AdvisoryZipLoad --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
