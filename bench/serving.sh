#!/usr/bin/env bash
# What serving a stored photo costs, by kind of answer, against the store's own GET.
#
#   bench/serving.sh [SECONDS_PER_RUN] [ROUNDS]
#
# One 256 KiB object, 16 connections, the four scenarios interleaved in every round:
#   full   GET /uploads/photos/<name> through the service (200, the whole object)
#   store  a presigned GET of the same object straight from the store
#   304    the service's GET with the object's own tag in If-None-Match
#   range  the service's GET of the final 64 KiB (206)
# Reported: requests/s and latency, the service's CPU time per answer (from /proc, so the store's
# share is left out), and the two targets: full/store requests >= 0.9, and a 304 costing under a
# tenth of a full answer.
set -euo pipefail

SECS="${1:-10}"
ROUNDS="${2:-3}"
CONNS=16
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

bench_need wrk curl python3 psql
bench_build
bench_start_service
token="$(bench_admin_token)"
base="http://127.0.0.1:$app_port"

photo="$work/photo.webp"
{
  printf 'RIFF\000\000\004\000WEBPVP8 '
  head -c $((256 * 1024 - 16)) /dev/urandom
} >"$photo"
url="$(bench_upload photos "$photo" photo.webp image/webp)"
svc_url="$base$url"
store_url="$(python3 "$ROOT/bench/presign.py" "$s3_endpoint" "$BUCKET" "${url#/uploads/}" S3RVER S3RVER)"
cmp -s <(curl -sf "$svc_url") <(curl -sf "$store_url") ||
  { echo "serving: the service and the store serve different bytes" >&2; exit 1; }
etag="$(curl -sfI "$svc_url" | tr -d '\r' | sed -n 's/^[Ee][Tt][Aa][Gg]: //p')"
[[ -n "$etag" ]] || { echo "serving: the service sent no ETag" >&2; exit 1; }

# Lua strings take the tag as it is: it is a quoted string of printable characters.
cat >"$work/304.lua" <<LUA
wrk.headers["If-None-Match"] = '$etag'
LUA
cat >"$work/range.lua" <<'LUA'
wrk.headers["Range"] = "bytes=-65536"
LUA
[[ "$(curl -s -o /dev/null -w '%{http_code}' -H "If-None-Match: $etag" "$svc_url")" == 304 ]] ||
  { echo "serving: the tag did not give a 304" >&2; exit 1; }
[[ "$(curl -s -o /dev/null -w '%{http_code}' -r -65536 "$svc_url")" == 206 ]] ||
  { echo "serving: the range did not give a 206" >&2; exit 1; }

cpu_ticks() { awk '{print $14 + $15}' "/proc/$svc_pid/stat"; }
TICK="$(getconf CLK_TCK)"

# One run: requests/s, p50, p99, mean latency, and the service's CPU microseconds per answer.
measure() { # url [script]
  local t0 t1 stats
  t0="$(cpu_ticks)"
  stats="$(run_wrk_stats "$1" "$CONNS" "$SECS" "${2:-}")"
  t1="$(cpu_ticks)"
  awk -v s="$stats" -v d="$((t1 - t0))" -v hz="$TICK" -v secs="$SECS" 'BEGIN {
    split(s, f, " "); printf "%s %s %s %s %.1f\n", f[1], f[2], f[3], f[4], d / hz * 1e6 / (f[1] * secs) }'
}

names=(full store 304 range)
urls=("$svc_url" "$store_url" "$svc_url" "$svc_url")
scripts=("" "" "$work/304.lua" "$work/range.lua")
for i in "${!names[@]}"; do measure "${urls[$i]}" "${scripts[$i]}" >/dev/null; done  # warm-up
declare -A rps p50 p99 mean cpu
for _ in $(seq "$ROUNDS"); do
  for i in "${!names[@]}"; do
    read -r r a b m c < <(measure "${urls[$i]}" "${scripts[$i]}")
    n="${names[$i]}"
    rps[$n]+="$r " p50[$n]+="$a " p99[$n]+="$b " mean[$n]+="$m " cpu[$n]+="$c "
  done
done

printf '\nserving benchmark: %s cores, %s connections, %s rounds of %ss interleaved, %s\n' \
  "$CORES" "$CONNS" "$ROUNDS" "$SECS" "$(date -u +%Y-%m-%d)"
printf '%-34s %12s %9s %9s %9s %14s\n' "scenario" "requests/s" "p50 ms" "p99 ms" "mean ms" \
  "service CPU us"
labels=("service GET (200, 256 KiB)" "store presigned GET (256 KiB)" "service GET, tag matches (304)"
  "service GET, final 64 KiB (206)")
declare -A med
for i in "${!names[@]}"; do
  n="${names[$i]}"
  # shellcheck disable=SC2086 # the lists are space-separated numbers
  med[$n.rps]="$(median ${rps[$n]})" med[$n.p50]="$(median ${p50[$n]})"
  # shellcheck disable=SC2086
  med[$n.p99]="$(median ${p99[$n]})" med[$n.mean]="$(median ${mean[$n]})"
  # shellcheck disable=SC2086
  med[$n.cpu]="$(median ${cpu[$n]})"
  printf '%-34s %12s %9s %9s %9s %14s\n' "${labels[$i]}" "${med[$n.rps]}" "${med[$n.p50]}" \
    "${med[$n.p99]}" "${med[$n.mean]}" "${med[$n.cpu]}"
done
awk -v s="${med[full.rps]}" -v a="${med[store.rps]}" \
  'BEGIN { printf "serving ratio %.2f (target >= 0.90)\n", s/a }'
awk -v n="${med[304.cpu]}" -v f="${med[full.cpu]}" -v nm="${med[304.mean]}" -v fm="${med[full.mean]}" \
  'BEGIN { printf "304 against a full answer: service CPU %.3f, mean latency %.3f (target < 0.10)\n", n/f, nm/fm }'
