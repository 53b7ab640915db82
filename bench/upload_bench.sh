#!/usr/bin/env bash
# upload_bench.sh: throughput of one 1 GiB upload over loopback (curl multipart to the
# legacy upload route) against dd writing the same size to the same disk with
# conv=fsync, in the same run; prints both and their ratio.
#
#   bench/upload_bench.sh [MARLITH_BIN]      (BENCH_DIR picks the disk; default /tmp)
set -euo pipefail

bin=${1:-${MARLITH_BIN:-$(dirname "$0")/../build/marlith}}
size_mib=${BENCH_SIZE_MIB:-1024}
work=$(mktemp -d "${BENCH_DIR:-/tmp}/marlith-upload-bench-XXXXXX")
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
mib_per_s() { awk -v s="$1" -v t="$2" 'BEGIN { printf "%.1f", s / t }'; }

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/spool"
# No advisory feed: nothing but loopback is reached.
MARLITH_ADVISORY_FEED= "$bin" serve --data-dir "$work/data" --spool-dir "$work/spool" --bind-addr "127.0.0.1:$port" \
  --admin-user admin --admin-pass bench-pass >/dev/null 2>"$work/serve.log" &
server_pid=$!
for _ in $(seq 1 200); do
  curl -s -o /dev/null "http://127.0.0.1:$port/health" && break
  sleep 0.05
done

# Incompressible content, read from the page cache by curl.
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/bench-1.0.tar.gz"
cat "$work/bench-1.0.tar.gz" >/dev/null

sync
t0=$(now)
status=$(curl -s -o "$work/reply" -w '%{http_code}' -u admin:bench-pass \
  -F "content=@$work/bench-1.0.tar.gz;filename=bench-1.0.tar.gz" -F name=bench -F version=1.0 \
  "http://127.0.0.1:$port/legacy/")
t1=$(now)
if [[ $status != 200 ]]; then
  echo "upload failed: $status $(cat "$work/reply")" >&2
  exit 1
fi
upload_s=$(seconds "$t0" "$t1")
peak_kib=$(awk '/^VmHWM:/ { print $2 }' "/proc/$server_pid/status")
# The server's CPU time (user, system) so far: a busy machine disturbs it less than the wall time.
tick=$(getconf CLK_TCK)
read -r cpu_user cpu_sys < <(awk -v t="$tick" '{ sub(/^.*\) /, ""); printf "%.2f %.2f\n", $12 / t, $13 / t }' "/proc/$server_pid/stat")

sync
t0=$(now)
dd if=/dev/zero of="$work/dd.out" bs=1M count="$size_mib" conv=fsync status=none
t1=$(now)
dd_s=$(seconds "$t0" "$t1")

echo "size:          $size_mib MiB on $(df --output=source "$work" | tail -1)"
echo "upload (curl): $upload_s s  $(mib_per_s "$size_mib" "$upload_s") MiB/s  (server peak RSS $peak_kib KiB)"
echo "server CPU:    ${cpu_user} s user, ${cpu_sys} s system (start-up included)"
echo "dd conv=fsync: $dd_s s  $(mib_per_s "$size_mib" "$dd_s") MiB/s"
echo "ratio upload/dd time: $(awk -v a="$upload_s" -v b="$dd_s" 'BEGIN { printf "%.2f", a / b }')"
