#!/usr/bin/env bash
# Two builds of the service side by side, on one database and one object store holding the seed
# catalogue, to tell whether a change of code or of build flags moved the read routes:
#
#   bench/builds.sh BINARY_A BINARY_B [SECONDS_PER_RUN] [ROUNDS]
#
# Every route runs A then B, ROUNDS times after one warm-up each, at 64 connections; the table
# holds the medians and B's throughput over A's. Both run at once, idle while the other is
# measured, so both see the same machine.
set -euo pipefail

if (($# < 2)); then
  echo "usage: bench/builds.sh BINARY_A BINARY_B [SECONDS_PER_RUN] [ROUNDS]" >&2
  exit 2
fi
BIN_A="$(readlink -f "$1")"
BIN_B="$(readlink -f "$2")"
SECS="${3:-5}"
ROUNDS="${4:-5}"
CONNS=64
export QUILLON_BIN="$BIN_A"
# shellcheck source=bench/up.sh
source "$(dirname "${BASH_SOURCE[0]}")/up.sh"

bench_up_need
bench_build
bench_start_service
base="http://127.0.0.1:$app_port"
pg_dsn="postgresql://postgres@127.0.0.1:$pg_port/quillon"
token="$(bench_admin_token)"
bench_seed
base_a="$base"

# B on the same settings but its own port.
port_b="$(free_port)"
mkdir -p "$work/app-b"
sed "s/^PORT=.*/PORT=$port_b/" "$work/app/.env" >"$work/app-b/.env"
(cd "$work/app-b" && exec "$BIN_B" >"$work/app-b/stdout.log" 2>"$work/app-b/requests.log") &
pids+=("$!")
wait_port "$port_b"
base_b="http://127.0.0.1:$port_b"

slug=portfolio-project-15  # one of bench/seed.py's
routes=(/swagger/openapi.yaml /api/projects "/api/projects/$slug" /api/categories /api/stackitems
  /api/documents /health)

printf 'A: %s\nB: %s\n%s s per run, %s rounds, %s connections, %s cores\n\n' "$BIN_A" "$BIN_B" \
  "$SECS" "$ROUNDS" "$CONNS" "$CORES"
echo "| route | A req/s | A p99 | B req/s | B p99 | B/A |"
echo "|---|---:|---:|---:|---:|---:|"
for route in "${routes[@]}"; do
  for side in a b; do
    url="$base_a$route"
    [[ "$side" == b ]] && url="$base_b$route"
    cmp -s <(curl -sf "$base_a$route") <(curl -sf "$url") ||
      echo "builds: A and B answer $route differently" >&2
    run_wrk "$url" "$CONNS" 2 >/dev/null  # warm-up
  done
  rps_a=() p99_a=() rps_b=() p99_b=()
  for ((i = 0; i < ROUNDS; i++)); do
    read -r rps _ p99 < <(run_wrk "$base_a$route" "$CONNS" "$SECS")
    rps_a+=("$rps") p99_a+=("$p99")
    read -r rps _ p99 < <(run_wrk "$base_b$route" "$CONNS" "$SECS")
    rps_b+=("$rps") p99_b+=("$p99")
  done
  ma="$(median "${rps_a[@]}")" mb="$(median "${rps_b[@]}")"
  printf '| %s | %s | %s | %s | %s | %.3f |\n' "$route" "$ma" "$(median "${p99_a[@]}")" "$mb" \
    "$(median "${p99_b[@]}")" "$(awk -v a="$ma" -v b="$mb" 'BEGIN { print b / a }')"
done
