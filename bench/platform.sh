#!/usr/bin/env bash
# The platform's own cost: the router's 404 answer against nginx returning the same answer, and
# the service's resident memory idle and with 1,000 idle keep-alive connections.
#
#   bench/platform.sh [SECONDS_PER_RUN] [ROUNDS]
#
# Release build, loopback, wrk at 64 connections, runs interleaved A B A B so that drift hits
# both sides alike. Prints one table and the memory figures; needs nothing running beforehand.
set -euo pipefail

SECS="${1:-10}"
ROUNDS="${2:-3}"
CONNS=64
BENCH_EXPECT_2XX=0  # the measured answer is a 404
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

bench_need wrk nginx python3
bench_build
bench_start_service

bench_start_nginx '    location / {
      default_type "text/plain; charset=utf-8";
      add_header X-Content-Type-Options nosniff always;
      add_header Vary Origin always;
      return 404 "404 page not found\n";
    }'

nf="http://127.0.0.1:%s/no/such/route"
# Warm both up, then interleave.
# shellcheck disable=SC2059
app_url="$(printf "$nf" "$app_port")"; ngx_url="$(printf "$nf" "$ngx_port")"
run_wrk "$app_url" "$CONNS" "$SECS" >/dev/null
run_wrk "$ngx_url" "$CONNS" "$SECS" >/dev/null
svc_rps=() svc_p99=() ngx_rps=() ngx_p99=()
for _ in $(seq "$ROUNDS"); do
  read -r r _ p < <(run_wrk "$app_url" "$CONNS" "$SECS"); svc_rps+=("$r"); svc_p99+=("$p")
  read -r r _ p < <(run_wrk "$ngx_url" "$CONNS" "$SECS"); ngx_rps+=("$r"); ngx_p99+=("$p")
done
s_r="$(median "${svc_rps[@]}")"; s_p="$(median "${svc_p99[@]}")"
n_r="$(median "${ngx_rps[@]}")"; n_p="$(median "${ngx_p99[@]}")"

# Idle: after the load, give the pool time to shrink back.
sleep 2
idle_rss="$(rss_kib "$svc_pid")"
held_rss="$(held_rss_kib 1000)"

printf '\nplatform benchmark: %s cores, %s connections, %s rounds of %ss, %s\n' \
  "$CORES" "$CONNS" "$ROUNDS" "$SECS" "$(date -u +%Y-%m-%d)"
printf '%-28s %12s %10s\n' "scenario" "requests/s" "p99 ms"
printf '%-28s %12s %10s\n' "service 404" "$s_r" "$s_p"
printf '%-28s %12s %10s\n' "nginx 404" "$n_r" "$n_p"
awk -v sr="$s_r" -v nr="$n_r" -v sp="$s_p" -v np="$n_p" 'BEGIN {
  printf "throughput ratio %.2f (target >= 0.80), p99 ratio %.2f (target <= 1.50)\n", sr/nr, sp/np }'
awk -v i="$idle_rss" -v h="$held_rss" 'BEGIN {
  printf "resident memory: idle %.1f MiB (target < 30), with 1,000 idle connections +%.1f MiB (target < 20)\n", i/1024, (h-i)/1024 }'
