#!/usr/bin/env bash
# verify_bench.sh: `marlith verify-index` against plain tools reading the same bytes, in
# the same run, page cache warm for both:
#   --deep over 1 GiB in 200 files   vs  sha256sum of those files
#   plain verify of 5,000 projects   vs  cat of their sidecars and views
# Prints both timings and their ratios (tool time / verify time: above 1 means verify is faster).
#
#   bench/verify_bench.sh [MARLITH_BIN]      (BENCH_DIR picks the disk; default /tmp)
set -euo pipefail

bin=$(realpath "${1:-${MARLITH_BIN:-$(dirname "$0")/../build/marlith}}")
seed=$(dirname "$bin")/e2e_seed_index
deep_files=${BENCH_DEEP_FILES:-200}
deep_total_mib=${BENCH_DEEP_MIB:-1024}
projects=${BENCH_PROJECTS:-5000}
work=$(mktemp -d "${BENCH_DIR:-/tmp}/marlith-verify-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
timed() { local t0 t1; t0=$(now); "$@" >/dev/null 2>&1 || true; t1=$(now); seconds "$t0" "$t1"; }

# --- deep: 200 incompressible files, one project each
mkdir -p "$work/deep-src"
per_file=$((deep_total_mib * 1024 * 1024 / deep_files))
for i in $(seq 1 "$deep_files"); do
  head -c "$per_file" /dev/urandom >"$work/deep-src/p$i-1.0.tar.gz"
done
"$seed" "$work/deep" "$work/deep-src"/*.tar.gz
rm -rf "$work/deep-src"
bodies=("$work"/deep/packages/*/*.tar.gz)
cat "${bodies[@]}" >/dev/null
"$bin" verify-index --data-dir "$work/deep" --deep | tail -1
deep_s=$(timed "$bin" verify-index --data-dir "$work/deep" --deep)
sha_s=$(timed sha256sum "${bodies[@]}")

# --- plain: 5,000 small projects
mkdir -p "$work/plain-src"
for i in $(seq 1 "$projects"); do printf 'p%s' "$i" >"$work/plain-src/p$i-1.0.tar.gz"; done
(cd "$work/plain-src" && "$seed" "$work/plain" ./*.tar.gz)
rm -rf "$work/plain-src"
"$bin" verify-index --data-dir "$work/plain" | tail -1
reads=("$work"/plain/packages/*/*.meta.json "$work"/plain/simple/*/index.html "$work"/plain/simple/*/index.json)
cat "${reads[@]}" >/dev/null
plain_s=$(timed "$bin" verify-index --data-dir "$work/plain")
cat_s=$(timed cat "${reads[@]}")

echo "load average:              $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo "verify --deep ($deep_total_mib MiB, $deep_files files): $deep_s s"
echo "sha256sum of the same files:   $sha_s s   ratio sha256sum/verify: $(ratio "$sha_s" "$deep_s")"
echo "verify ($projects projects):      $plain_s s"
echo "cat of sidecars and views:     $cat_s s   ratio cat/verify: $(ratio "$cat_s" "$plain_s")"
