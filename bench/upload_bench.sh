#!/usr/bin/env bash
# upload_bench.sh: throughput of one 1 GiB upload over loopback (curl multipart to the
# legacy upload route) against dd writing the same size to the same disk with
# conv=fsync, in the same run; prints both and their ratio, round by round.
#
#   bench/upload_bench.sh [--before OLD_BIN] [--rounds N] [MARLITH_BIN]
#
# BENCH_DIR picks the disk (default /tmp); BENCH_SIZE_MIB the size (default 1024).
# With --before, each round also uploads through OLD_BIN (another build, e.g. main's),
# so that both face the same load. Each upload gets a fresh server and data directory.
set -euo pipefail

before=
rounds=1
while [[ $# -gt 0 ]]; do
  case $1 in
    --before) before=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    *) break ;;
  esac
done
bin=${1:-${MARLITH_BIN:-$(dirname "$0")/../build/marlith}}
size_mib=${BENCH_SIZE_MIB:-1024}
work=$(mktemp -d "${BENCH_DIR:-/tmp}/marlith-upload-bench-XXXXXX")
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
mib_per_s() { awk -v s="$1" -v t="$2" 'BEGIN { printf "%.1f", s / t }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# Incompressible content, read from the page cache by curl.
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/bench-1.0.tar.gz"
cat "$work/bench-1.0.tar.gz" >/dev/null

# upload BIN LABEL: one upload through a fresh server; prints its line, sets $upload_s.
upload() {
  local bin=$1 label=$2 port status peak_kib tick cpu_user cpu_sys t0 t1
  rm -rf "$work/data" "$work/spool"
  mkdir -p "$work/spool"
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  # No advisory feed: nothing but loopback is reached.
  MARLITH_ADVISORY_FEED= "$bin" serve --data-dir "$work/data" --spool-dir "$work/spool" \
    --bind-addr "127.0.0.1:$port" --admin-user admin --admin-pass bench-pass >/dev/null 2>"$work/serve.log" &
  server_pid=$!
  for _ in $(seq 1 200); do
    curl -s -o /dev/null "http://127.0.0.1:$port/health" && break
    sleep 0.05
  done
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
  # The server's CPU time (user, system), start-up included: a busy machine disturbs it
  # less than the wall time.
  tick=$(getconf CLK_TCK)
  read -r cpu_user cpu_sys < <(awk -v t="$tick" '{ sub(/^.*\) /, ""); printf "%.2f %.2f\n", $12 / t, $13 / t }' \
    "/proc/$server_pid/stat")
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
  printf '  %-7s %7.3f s %7s MiB/s  CPU %5.2f user %5.2f sys  peak RSS %6d KiB\n' "$label" "$upload_s" \
    "$(mib_per_s "$size_mib" "$upload_s")" "$cpu_user" "$cpu_sys" "$peak_kib"
}

echo "size: $size_mib MiB on $(df --output=source "$work" | tail -1); load: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq 1 "$rounds"); do
  echo "round $round"
  sync
  t0=$(now)
  dd if=/dev/zero of="$work/dd.out" bs=1M count="$size_mib" conv=fsync status=none
  t1=$(now)
  rm -f "$work/dd.out"
  dd_s=$(seconds "$t0" "$t1")
  printf '  %-7s %7.3f s %7s MiB/s  (conv=fsync)\n' dd "$dd_s" "$(mib_per_s "$size_mib" "$dd_s")"
  line="  ratio upload/dd time:"
  if [[ -n $before ]]; then
    upload "$before" before
    line+=" before $(ratio "$upload_s" "$dd_s"),"
  fi
  upload "$bin" upload
  echo "$line upload $(ratio "$upload_s" "$dd_s")"
done
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
