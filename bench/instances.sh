#!/usr/bin/env bash
# Two instances of a Release build on one database and one object store, behind nginx
# round-robin, and the soak run through nginx for MINUTES (default 10): every answer checked,
# each instance's memory and descriptors sampled, the database connections counted. Writes
# bench/out/instances-summary.txt; exits 1 on a failed check.
#
#   bench/instances.sh [MINUTES] [READERS] [IDLE]
set -euo pipefail

MINUTES="${1:-10}"
READERS="${2:-32}"
IDLE="${3:-2000}"
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

bench_need python3 psql curl nginx
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
bench_build
bench_start_service
pid_a="$svc_pid"
port_a="$app_port"

# B reads A's settings, so both sign tokens with one secret and store in one bucket.
port_b="$(free_port)"
mkdir -p "$work/app-b"
sed "s/^PORT=.*/PORT=$port_b/" "$work/app/.env" >"$work/app-b/.env"
(cd "$work/app-b" && exec "$QUILLON_BIN" >"$work/app-b/stdout.log" 2>"$work/app-b/requests.log") &
pid_b=$!
pids+=("$pid_b")
wait_port "$port_b"

bench_start_nginx "
    client_max_body_size 0;
    location / {
      proxy_pass http://quillon;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_set_header Host \$host;
      proxy_set_header X-Forwarded-For \$remote_addr;
    }" "
  upstream quillon {
    server 127.0.0.1:$port_a;
    server 127.0.0.1:$port_b;
    keepalive 64;
  }"

token="$(bench_admin_token)"
mkdir -p "$ROOT/bench/out"
status=0
python3 "$ROOT/bench/soak.py" --port "$ngx_port" --pid "$pid_a" --pid "$pid_b" \
  --dsn "postgresql://postgres@127.0.0.1:$pg_port/quillon" --token "$token" \
  --minutes "$MINUTES" --readers "$READERS" --idle "$IDLE" --out "$work" || status=$?
{
  echo "two instances behind nginx round-robin"
  cat "$work/soak-summary.txt"
  printf 'requests per instance (log lines): A %s, B %s\n' \
    "$(wc -l <"$work/app/requests.log")" "$(wc -l <"$work/app-b/requests.log")"
  echo "the instances' own log lines beside their requests:"
  bench_service_notes "$work/app/stdout.log" "$work/app-b/stdout.log" "$work/app/requests.log" \
    "$work/app-b/requests.log"
} | tee "$ROOT/bench/out/instances-summary.txt"
exit "$status"
