#!/usr/bin/env bash
# Brings up everything the comparison measures: a throwaway database and object store, the
# service (Release build, or QUILLON_BIN) on them, the seed catalogue with its photos uploaded
# through the API by an administrator, and the anchors (nginx serving the OpenAPI document as a
# static file, the bcrypt rate program, a presigned URL straight to the store).
#
#   bench/up.sh        starts it all, prints the addresses and waits until Ctrl-C
#
# bench/compare.sh sources this file and calls bench_up; nothing then waits. Variables set for
# the caller: base, token, pg_dsn, pg_log, ngx_url, openapi_file, login_email, login_password,
# object_url, store_url, jpeg, bcrypt_bin, idle_rss.
set -euo pipefail
# shellcheck disable=SC2034  # the variables are for the caller

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

PHOTOS=120  # 30 projects with 4 each, all distinct
READERS=3   # users besides the administrator; the first one signs in under load

bench_up_need() {
  bench_need wrk nginx python3 psql curl ffmpeg
  local pkgs=()
  command -v pgbench >/dev/null || pkgs+=(postgresql-client)
  command -v gnuplot >/dev/null || pkgs+=(gnuplot-nox)
  command -v g++ >/dev/null || pkgs+=(g++)
  [[ -f /usr/include/crypt.h ]] || pkgs+=(libcrypt-dev)
  if ((${#pkgs[@]})); then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${pkgs[@]}" >/dev/null
  fi
}

bench_register() { # email password
  curl -sf -o /dev/null -H 'Content-Type: application/json' \
    -d "{\"email\":\"$1\",\"password\":\"$2\"}" "$base/api/auth/register"
}

bench_seed() {
  local dir="$work/photos"
  mkdir -p "$dir"
  # Distinct frames of a test pattern, a typical screenshot's size.
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=1280x800:rate=1" -frames:v "$PHOTOS" \
    -q:v 4 "$dir/shot-%03d.jpg"
  export -f bench_upload
  export token base
  # shellcheck disable=SC2016  # expanded by the inner shell
  find "$dir" -name 'shot-*.jpg' | sort |
    xargs -P 4 -I{} bash -c 'bench_upload photos "$1" "$(basename "$1")" image/jpeg' _ {} \
      >"$work/photo-paths.txt"
  (($(wc -l <"$work/photo-paths.txt") == PHOTOS)) ||
    { echo "up: not every photo was uploaded" >&2; exit 1; }
  sort -o "$work/photo-paths.txt" "$work/photo-paths.txt"
  python3 "$ROOT/bench/seed.py" "$work/photo-paths.txt" >"$work/seed.sql"
  psql -q -v ON_ERROR_STOP=1 "$pg_dsn" -f "$work/seed.sql" >/dev/null
  local i
  for ((i = 1; i <= READERS; i++)); do
    bench_register "reader$i@example.test" "reader password $i"
  done
  login_email=reader1@example.test
  login_password="reader password 1"
}

bench_anchors() {
  # The OpenAPI document as the service serves it, or the built-in file while no route has it.
  openapi_file="$work/static/openapi.yaml"
  mkdir -p "$work/static"
  curl -sf "$base/swagger/openapi.yaml" -o "$openapi_file" ||
    cp "$ROOT/src/internal/docs/openapi.yaml" "$openapi_file"

  # The headers the service puts on the same answer, so both send about as many bytes.
  bench_start_nginx "    root $work/static;
    location = /swagger/openapi.yaml {
      default_type \"application/yaml\";
      add_header Cache-Control no-cache always;
      add_header Vary Origin always;
      try_files /openapi.yaml =404;
    }"
  ngx_url="http://127.0.0.1:$ngx_port/swagger/openapi.yaml"

  bcrypt_bin="$work/bcrypt_rate"
  g++ -std=c++23 -O2 -pthread "$ROOT/bench/bcrypt_rate.cpp" -lcrypt -o "$bcrypt_bin"

  # A 256 KiB WebP-signed object, stored as sent, so the service and the store serve one file.
  local photo="$work/object.webp"
  {
    printf 'RIFF\000\000\004\000WEBPVP8 '
    head -c $((256 * 1024 - 16)) /dev/urandom
  } >"$photo"
  local path
  path="$(bench_upload photos "$photo" object.webp image/webp)"
  object_url="$base$path"
  store_url="$(python3 "$ROOT/bench/presign.py" "$s3_endpoint" "$BUCKET" "${path#/uploads/}" \
    S3RVER S3RVER)"
  cmp -s <(curl -sf "$object_url") <(curl -sf "$store_url") ||
    { echo "up: the service and the store serve different bytes" >&2; exit 1; }

  # A 2 MiB photo-like JPEG: a test pattern with fixed-seed noise, so every run converts the same.
  jpeg="$work/upload.jpg"
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=2096x1572:rate=1,noise=alls=40:allf=t" \
    -frames:v 1 -q:v 3 "$jpeg"
}

bench_up() {
  bench_up_need
  bench_build
  bench_start_service
  base="http://127.0.0.1:$app_port"
  pg_dsn="postgresql://postgres@127.0.0.1:$pg_port/quillon"
  pg_log="$(dirname "$(readlink -f "$svc_dir/pg")")/pg.log"
  sleep 1
  idle_rss="$(rss_kib "$svc_pid")"  # fresh: started, nothing asked yet
  token="$(bench_admin_token)"
  bench_seed
  bench_anchors
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  bench_up
  cat <<EOF
service      $base  (pid $svc_pid, binary $QUILLON_BIN)
database     $pg_dsn
object store http://$s3_endpoint  bucket $BUCKET
nginx        $ngx_url
object       $object_url
presigned    $store_url
admin token  $token
login        $login_email / $login_password
Ctrl-C stops everything.
EOF
  sleep infinity &
  pids+=("$!")
  wait "$!"
fi
