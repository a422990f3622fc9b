#!/usr/bin/env bash
# The platform's own cost: the router's 404 answer against nginx returning the same answer, and
# the service's resident memory idle and with 1,000 idle keep-alive connections.
#
#   bench/platform.sh [SECONDS_PER_RUN] [ROUNDS]
#
# Release build, loopback, wrk at 64 connections, runs interleaved A B A B so that drift hits
# both sides alike. Prints one table and the memory figures; needs nothing running beforehand.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SECS="${1:-10}"
ROUNDS="${2:-3}"
CONNS=64
CORES="$(nproc)"

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || need+=(nginx-light)
command -v python3 >/dev/null || need+=(python3)
if ((${#need[@]})); then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi
NGINX="$(command -v nginx || echo /usr/sbin/nginx)"

"$ROOT/scripts/deps" >&2
cmake --preset release -S "$ROOT" >/dev/null
cmake --build "$ROOT/build/release" --target quillon >&2

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [[ -n "${svc_dir:-}" ]] && "$ROOT/scripts/services" --dir "$svc_dir" stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# A throwaway database and object store: the service needs both to start.
svc_dir="$work/services"
pg_port="$(free_port)"
s3_port="$(free_port)"
services_out="$("$ROOT/scripts/services" --dir "$svc_dir" --pg-port "$pg_port" --s3-port "$s3_port" start)"
s3_endpoint="$(sed -n 's/^S3_ENDPOINT=//p' <<<"$services_out")"

app_port="$(free_port)"
mkdir -p "$work/app"
cat >"$work/app/.env" <<ENV
DSN=postgresql://postgres@127.0.0.1:$pg_port/quillon
JWT_SECRET=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
PORT=$app_port
CLIENT_URL=http://localhost:5173
MINIO_ENDPOINT=$s3_endpoint
MINIO_ROOT_USER=S3RVER
MINIO_ROOT_PASSWORD=S3RVER
MINIO_BUCKET=bench
ENV
(cd "$work/app" && exec "$ROOT/build/release/quillon" >"$work/app/stdout.log" 2>"$work/app/requests.log") &
svc_pid=$!
pids+=("$svc_pid")

ngx_port="$(free_port)"
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<NGX
worker_processes $CORES;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
daemon off;
events { worker_connections 4096; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$ngx_port;
    location / {
      default_type "text/plain; charset=utf-8";
      add_header X-Content-Type-Options nosniff always;
      add_header Vary Origin always;
      return 404 "404 page not found\n";
    }
  }
}
NGX
"$NGINX" -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=("$!")

wait_port() {
  for _ in $(seq 100); do
    (echo >"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on $1" >&2
  exit 1
}
wait_port "$app_port"
wait_port "$ngx_port"

# wrk's --latency report: requests/s and p99 in milliseconds.
run_wrk() {
  local out
  out="$(wrk -t"$(( CORES < 4 ? CORES : 4 ))" -c"$CONNS" -d"${SECS}s" --latency "http://127.0.0.1:$1/no/such/route")"
  local rps p99
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; print v}' <<<"$out")"
  echo "$rps $p99"
}

# Warm both up, then interleave.
curl -s -o /dev/null "http://127.0.0.1:$app_port/no/such/route" || true
run_wrk "$app_port" >/dev/null
run_wrk "$ngx_port" >/dev/null
svc_rps=() svc_p99=() ngx_rps=() ngx_p99=()
for _ in $(seq "$ROUNDS"); do
  read -r r p < <(run_wrk "$app_port"); svc_rps+=("$r"); svc_p99+=("$p")
  read -r r p < <(run_wrk "$ngx_port"); ngx_rps+=("$r"); ngx_p99+=("$p")
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
s_r="$(median "${svc_rps[@]}")"; s_p="$(median "${svc_p99[@]}")"
n_r="$(median "${ngx_rps[@]}")"; n_p="$(median "${ngx_p99[@]}")"

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
# Idle: after the load, give the pool time to shrink back.
sleep 2
idle_rss="$(rss_kib "$svc_pid")"
python3 - "$app_port" "$work/hold" <<'PY' &
import socket, sys, time, os
port, flag = int(sys.argv[1]), sys.argv[2]
socks = []
for _ in range(1000):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /no/such/route HTTP/1.1\r\nHost: x\r\n\r\n")
    socks.append(s)
for s in socks:
    s.recv(4096)
open(flag, "w").close()
time.sleep(30)
PY
holder=$!
pids+=("$holder")
for _ in $(seq 300); do [[ -f "$work/hold" ]] && break; sleep 0.1; done
sleep 1
held_rss="$(rss_kib "$svc_pid")"
kill "$holder" 2>/dev/null || true

printf '\nplatform benchmark: %s cores, %s connections, %s rounds of %ss, %s\n' \
  "$CORES" "$CONNS" "$ROUNDS" "$SECS" "$(date -u +%Y-%m-%d)"
printf '%-28s %12s %10s\n' "scenario" "requests/s" "p99 ms"
printf '%-28s %12s %10s\n' "service 404" "$s_r" "$s_p"
printf '%-28s %12s %10s\n' "nginx 404" "$n_r" "$n_p"
awk -v sr="$s_r" -v nr="$n_r" -v sp="$s_p" -v np="$n_p" 'BEGIN {
  printf "throughput ratio %.2f (target >= 0.80), p99 ratio %.2f (target <= 1.50)\n", sr/nr, sp/np }'
awk -v i="$idle_rss" -v h="$held_rss" 'BEGIN {
  printf "resident memory: idle %.1f MiB (target < 30), with 1,000 idle connections +%.1f MiB (target < 20)\n", i/1024, (h-i)/1024 }'
