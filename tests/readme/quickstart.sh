#!/usr/bin/env bash
# Runs the API quick start of README.md, the commands exactly as written there, against the
# built binary on a database and bucket of its own, then checks what they left: so the README
# and the service cannot drift apart. The commands are the ```sh blocks between the markers
# <!-- quickstart --> and <!-- /quickstart -->.
#   tests/readme/quickstart.sh README BINARY      (with the QUILLON_TEST_* variables of scripts/test)
set -euo pipefail
readme="$1" binary="$2"
root="$(cd "$(dirname "$readme")" && pwd)"
for v in QUILLON_TEST_DSN QUILLON_TEST_S3_ENDPOINT QUILLON_TEST_S3_ACCESS_KEY \
  QUILLON_TEST_S3_SECRET_KEY; do
  [[ -n "${!v:-}" ]] || {
    echo "$v is not set: run through scripts/test" >&2
    exit 1
  }
done

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

work="$(mktemp -d)"
db="readme_$$_$RANDOM"
svc=""
cleanup() {
  [[ -z "$svc" ]] || kill -TERM "$svc" 2>/dev/null || true
  [[ -z "$svc" ]] || wait "$svc" 2>/dev/null || true
  psql -X -q "$QUILLON_TEST_DSN" -c "DROP DATABASE IF EXISTS $db" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# The quick start, as the README has it.
sed -n '/^<!-- quickstart -->$/,/^<!-- \/quickstart -->$/p' "$readme" |
  awk '/^```sh$/ {on = 1; next} /^```$/ {on = 0; next} on' >"$work/quickstart.sh"
[[ -s "$work/quickstart.sh" ]] || fail "no quick start between the markers in $readme"
grep -q 'grant-admin' "$work/quickstart.sh" || fail "the quick start does not grant ADMIN"

psql -X -q "$QUILLON_TEST_DSN" -c "CREATE DATABASE $db" >/dev/null
dsn="${QUILLON_TEST_DSN%/*}/$db"
psql -X -q -v ON_ERROR_STOP=1 "$dsn" -f "$root/db/schema.sql" >/dev/null

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
mkdir "$work/app" "$work/user"
cat >"$work/app/.env" <<ENV
DSN=$dsn
JWT_SECRET=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
PORT=$port
CLIENT_URL=http://localhost:5173
MINIO_ENDPOINT=$QUILLON_TEST_S3_ENDPOINT
MINIO_ROOT_USER=$QUILLON_TEST_S3_ACCESS_KEY
MINIO_ROOT_PASSWORD=$QUILLON_TEST_S3_SECRET_KEY
MINIO_BUCKET=$db
ENV
(cd "$work/app" && exec "$binary" >"$work/app/stdout.log" 2>"$work/app/stderr.log") &
svc=$!
for _ in $(seq 300); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  kill -0 "$svc" 2>/dev/null || fail "the service exited: $(cat "$work/app/stderr.log")"
  sleep 0.1
done

# A new user's shell in a folder of their own, at the repository's scripts; API and DSN say where
# this service and its database are, as they would for a service on another port.
ln -s "$root/scripts" "$work/user/scripts"
out="$(cd "$work/user" && API="http://127.0.0.1:$port" DSN="$dsn" \
  bash -euo pipefail -x "$work/quickstart.sh" 2>"$work/trace.log")" || {
  cat "$work/trace.log" >&2
  fail "the quick start stopped (trace above)"
}
printf '%s\n' "$out" >"$work/out.log"

# What the calls left behind: an administrator's project with the uploaded photo, read publicly.
roles="$(psql -X -tA "$dsn" -c "SELECT array_to_string(roles, ',') FROM users")"
[[ "$roles" == "USER,ADMIN" ]] || fail "the user's roles are '$roles', not USER,ADMIN"
projects="$(psql -X -tA "$dsn" -c "SELECT slug || ' ' || (photos->>0) FROM projects")"
[[ "$projects" =~ ^[a-z0-9-]+\ /uploads/photos/[0-9a-f]{12}\.webp$ ]] ||
  fail "the project is '$projects', not one with a stored WebP photo"
slug="${projects%% *}" photo="${projects#* }"
grep -q "\"slug\":\"$slug\"" <<<"$out" || fail "the public read by slug did not show the project"
curl -sf -o /dev/null "http://127.0.0.1:$port$photo" || fail "the photo $photo is not served"
# Renewal took the cookie (200), and sign-out then cleared it in the jar.
grep -qE ' 200 .*POST /api/auth/access-token|POST /api/auth/access-token.* 200' \
  "$work/app/stderr.log" || fail "the token was not renewed: $(cat "$work/app/stderr.log")"
[[ -f "$work/user/jar" ]] || fail "the quick start keeps no cookie jar"
if grep -qE 'refreshToken[[:space:]]+[^[:space:]]+$' "$work/user/jar"; then
  fail "the refresh cookie is still in the jar after sign-out"
fi
grep -q '/api/auth/logout' "$work/app/stderr.log" || fail "the user never signed out"
echo "ok: the README quick start ran, $(grep -cE '^\++ curl' "$work/trace.log") curl calls"
