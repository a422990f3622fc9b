#!/usr/bin/env bash
# The public read routes with the answer cache on and off, against nginx serving the identical
# bytes with the same fields, measured interleaved in one run on one seeded database.
#
#   bench/answer_cache.sh [SECONDS_PER_RUN] [ROUNDS]
#
# Prints, per route and connection count, requests/s, p50 and p99 (ms) of the cached service,
# the uncached one and nginx, and the cached service's ratios against nginx.
set -euo pipefail
SECS="${1:-5}"
ROUNDS="${2:-3}"

# shellcheck source=bench/up.sh
source "$(dirname "${BASH_SOURCE[0]}")/up.sh"
bench_up

# The same service with the cache off, on the same database and store.
plain_port="$(free_port)"
mkdir -p "$work/plain"
sed -e "s/^PORT=.*/PORT=$plain_port/" "$work/app/.env" >"$work/plain/.env"
echo "ANSWER_CACHE_MB=0" >>"$work/plain/.env"
(cd "$work/plain" && exec "$QUILLON_BIN" >/dev/null 2>&1) &
pids+=("$!")
wait_port "$plain_port"
plain="http://127.0.0.1:$plain_port"

slug="$(psql -qtA "$pg_dsn" -c "SELECT slug FROM projects ORDER BY id LIMIT 1")"
routes=(/api/projects "/api/projects/$slug" /api/stackitems /api/categories)

# nginx answers each route with the bytes and the ETag the service sends.
mkdir -p "$work/same"
locations=""
for route in "${routes[@]}"; do
  file="$work/same/$(tr '/' '_' <<<"$route")"
  curl -sf -D "$file.head" -o "$file" "$base$route"
  cmp -s "$file" <(curl -sf "$plain$route") ||
    { echo "answer_cache: cached and uncached bytes differ on $route" >&2; exit 1; }
  etag="$(sed -n 's/^Etag: \(.*\)\r$/\1/p' "$file.head")"
  locations+="    location = $route {
      default_type \"application/json\";
      add_header Vary Origin always;
      add_header Etag '$etag' always;
      etag off;
      alias $file;
    }
"
done
bench_start_nginx "$locations"
same="http://127.0.0.1:$ngx_port"
for route in "${routes[@]}"; do
  cmp -s <(curl -sf "$same$route") <(curl -sf "$base$route") ||
    { echo "answer_cache: nginx serves other bytes on $route" >&2; exit 1; }
done

printf '%-28s %5s | %-24s | %-24s | %-24s | %s\n' route conns "cached rps p50 p99" \
  "uncached rps p50 p99" "nginx rps p50 p99" "cached/nginx rps, p99"
for route in "${routes[@]}"; do
  for conns in 8 64; do
    declare -A rps=() p50=() p99=()
    for ((round = 0; round < ROUNDS; round++)); do
      for side in cached uncached nginx; do
        case "$side" in
          cached) url="$base$route" ;;
          uncached) url="$plain$route" ;;
          nginx) url="$same$route" ;;
        esac
        read -r r a b < <(run_wrk "$url" "$conns" "$SECS")
        rps[$side]+="$r "
        p50[$side]+="$a "
        p99[$side]+="$b "
      done
    done
    line=()
    for side in cached uncached nginx; do
      # shellcheck disable=SC2086  # the lists split on purpose
      line+=("$(median ${rps[$side]}) $(median ${p50[$side]}) $(median ${p99[$side]})")
    done
    # shellcheck disable=SC2086
    ratio="$(awk -v a="$(median ${rps[cached]})" -v b="$(median ${rps[nginx]})" \
      -v c="$(median ${p99[cached]})" -v d="$(median ${p99[nginx]})" \
      'BEGIN { printf "%.2f, %.2f", a / b, c / d }')"
    printf '%-28s %5s | %-24s | %-24s | %-24s | %s\n' "$route" "$conns" "${line[0]}" \
      "${line[1]}" "${line[2]}" "$ratio"
    unset rps p50 p99
  done
done
