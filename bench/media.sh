#!/usr/bin/env bash
# Serving and large-file cost of the media endpoints.
#
#   bench/media.sh [SECONDS_PER_RUN] [ROUNDS] [ARCHIVE_MIB]
#
# 1. "GET /uploads/photos/<name>" of a 256 KiB object through the service against a presigned GET
#    of the same object straight from the store, 16 connections, interleaved A B A B.
# 2. The service's peak resident memory while an archive (2 GiB by default) is uploaded to
#    "source-code" and downloaded again; the bytes that come back are compared with the upload.
set -euo pipefail

SECS="${1:-10}"
ROUNDS="${2:-3}"
ARCHIVE_MIB="${3:-2048}"
CONNS=16
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

bench_need wrk curl python3 psql
bench_build
bench_start_service
token="$(bench_admin_token)"
base="http://127.0.0.1:$app_port"

# Memory first, on a fresh process, so the serving runs do not set the peak.
archive="$work/archive.zip"
make_archive "$archive" "$ARCHIVE_MIB"
sum_in="$(sha256sum "$archive" | cut -d' ' -f1)"
idle_rss="$(rss_kib "$svc_pid")"
reset_peak "$svc_pid"
t0="$(date +%s.%N)"
url="$(bench_upload source-code "$archive" app.zip application/zip)"
t1="$(date +%s.%N)"
up_peak="$(peak_kib "$svc_pid")"
reset_peak "$svc_pid"
sum_out="$(curl -sf "$base$url" | sha256sum | cut -d' ' -f1)"
t2="$(date +%s.%N)"
down_peak="$(peak_kib "$svc_pid")"
rm -f "$archive"
[[ "$sum_in" == "$sum_out" ]] || { echo "media: the downloaded archive differs from the upload" >&2; exit 1; }

# A 256 KiB WebP-signed object: stored as sent, so both sides serve the same bytes.
photo="$work/photo.webp"
{
  printf 'RIFF\000\000\004\000WEBPVP8 '
  head -c $((256 * 1024 - 16)) /dev/urandom
} >"$photo"
url="$(bench_upload photos "$photo" photo.webp image/webp)"
svc_url="$base$url"
store_url="$(python3 "$ROOT/bench/presign.py" "$s3_endpoint" "$BUCKET" "${url#/uploads/}" S3RVER S3RVER)"
cmp -s <(curl -sf "$svc_url") <(curl -sf "$store_url") ||
  { echo "media: the service and the store serve different bytes" >&2; exit 1; }

run_wrk "$svc_url" "$CONNS" "$SECS" >/dev/null
run_wrk "$store_url" "$CONNS" "$SECS" >/dev/null
s_rps=() s_p50=() s_p99=() a_rps=() a_p50=() a_p99=()
for _ in $(seq "$ROUNDS"); do
  read -r r m p < <(run_wrk "$svc_url" "$CONNS" "$SECS"); s_rps+=("$r"); s_p50+=("$m"); s_p99+=("$p")
  read -r r m p < <(run_wrk "$store_url" "$CONNS" "$SECS"); a_rps+=("$r"); a_p50+=("$m"); a_p99+=("$p")
done
sr="$(median "${s_rps[@]}")" sm="$(median "${s_p50[@]}")" sp="$(median "${s_p99[@]}")"
ar="$(median "${a_rps[@]}")" am="$(median "${a_p50[@]}")" ap="$(median "${a_p99[@]}")"

printf '\nmedia benchmark: %s cores, %s connections, %s rounds of %ss, %s\n' \
  "$CORES" "$CONNS" "$ROUNDS" "$SECS" "$(date -u +%Y-%m-%d)"
printf '%-34s %12s %9s %9s\n' "scenario" "requests/s" "p50 ms" "p99 ms"
printf '%-34s %12s %9s %9s\n' "service GET /uploads (256 KiB)" "$sr" "$sm" "$sp"
printf '%-34s %12s %9s %9s\n' "store presigned GET (256 KiB)" "$ar" "$am" "$ap"
awk -v s="$sr" -v a="$ar" 'BEGIN { printf "serving ratio %.2f (target >= 0.90)\n", s/a }'
awk -v i="$idle_rss" -v u="$up_peak" -v d="$down_peak" -v mib="$ARCHIVE_MIB" \
    -v tu="$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b-a}')" \
    -v td="$(awk -v a="$t1" -v b="$t2" 'BEGIN {print b-a}')" 'BEGIN {
  printf "archive of %d MiB: upload %.1f s, download %.1f s; resident memory idle %.1f MiB, peak %.1f MiB up, %.1f MiB down (target < 150)\n",
    mib, tu, td, i/1024, u/1024, d/1024 }'
