# Shared by the bench scripts: a Release build, a throwaway database and object store, the service
# started on them, and wrk runs reduced to median figures. Source it; it sets a trap that stops
# everything it started.
# shellcheck shell=bash

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CORES="$(nproc)"
# The binary under test. Given from outside, it is used as it is; otherwise the Release preset
# builds it.
BENCH_OWN_BIN=1
[[ -n "${QUILLON_BIN:-}" ]] && BENCH_OWN_BIN=0
QUILLON_BIN="${QUILLON_BIN:-$ROOT/build/release/quillon}"

bench_need() {
  local need=() tool
  for tool in "$@"; do
    case "$tool" in
      nginx) command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || need+=(nginx-light) ;;
      *) command -v "$tool" >/dev/null || need+=("$tool") ;;
    esac
  done
  if ((${#need[@]})); then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
  fi
}

bench_build() {
  if ((BENCH_OWN_BIN == 0)); then
    [[ -x "$QUILLON_BIN" ]] || { echo "QUILLON_BIN=$QUILLON_BIN is not an executable" >&2; exit 1; }
    return 0
  fi
  "$ROOT/scripts/deps" >&2
  cmake --preset release -S "$ROOT" >/dev/null
  cmake --build "$ROOT/build/release" --target quillon >&2
}

work="$(mktemp -d)"
chmod 755 "$work"  # the cluster runs as the postgres user and lives below it
pids=()
bench_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [[ -n "${svc_dir:-}" ]] && "$ROOT/scripts/services" --dir "$svc_dir" stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap bench_cleanup EXIT INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_port() {
  for _ in $(seq 100); do
    (echo >"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on $1" >&2
  exit 1
}

# Starts the database and the object store, then the service on them. Sets pg_port, s3_endpoint,
# app_port, svc_pid and BUCKET. The sign-in failure limits are off unless BENCH_LOGIN_FAILURES_*
# say otherwise: the login scenario signs one account in over 64 connections at once, a burst
# the limits would refuse, and it measures the hashing.
BUCKET=bench
bench_start_service() {
  svc_dir="$work/services"
  pg_port="$(free_port)"
  local s3_port out
  s3_port="$(free_port)"
  out="$("$ROOT/scripts/services" --dir "$svc_dir" --pg-port "$pg_port" --s3-port "$s3_port" start)"
  s3_endpoint="$(sed -n 's/^MINIO_ENDPOINT=//p' <<<"$out")"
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
MINIO_BUCKET=$BUCKET
LOGIN_FAILURES_PER_EMAIL=${BENCH_LOGIN_FAILURES_PER_EMAIL:-0}
LOGIN_FAILURES_PER_CLIENT=${BENCH_LOGIN_FAILURES_PER_CLIENT:-0}
ENV
  (cd "$work/app" && exec "$QUILLON_BIN" >"$work/app/stdout.log" 2>"$work/app/requests.log") &
  svc_pid=$!
  pids+=("$svc_pid")
  wait_port "$app_port"
}

# The services' own lines beside their request lines (why an answer failed, warnings), the last
# 20 of them: the logs go with the work folder at exit.
bench_service_notes() { # log files...
  grep -h -v -E '^[0-9/]+ [0-9:]+ ([0-9]{3} [A-Z]+ |record not found )|^ ' "$@" | tail -n 20 || true
}

# Registers an administrator and prints its access token.
bench_admin_token() {
  local creds='{"email":"bench@example.test","password":"bench password"}'
  curl -sf -o /dev/null -H 'Content-Type: application/json' -d "$creds" \
    "http://127.0.0.1:$app_port/api/auth/register"
  psql -q "postgresql://postgres@127.0.0.1:$pg_port/quillon" \
    -c "UPDATE users SET roles = '{USER,ADMIN}' WHERE email = 'bench@example.test'" >/dev/null
  curl -sf -H 'Content-Type: application/json' -d "$creds" \
    "http://127.0.0.1:$app_port/api/auth/login" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["accessToken"])'
}

# wrk's --latency report for one URL: requests/s, p50 and p99 in milliseconds. Warns about
# answers other than 2xx unless BENCH_EXPECT_2XX=0.
run_wrk() { run_wrk_stats "$@" | cut -d' ' -f1-3; }

# The same with the mean latency in milliseconds and the count of answers other than 2xx as
# fourth and fifth figures. A fourth argument names a Lua script (the request to send);
# WRK_TIMEOUT (seconds, default 2) is how long wrk waits before it counts a request as lost.
run_wrk_stats() {
  local url="$1" conns="$2" secs="$3" script="${4:-}" out args=()
  [[ -n "$script" ]] && args+=(-s "$script")
  out="$(wrk -t"$((CORES < 4 ? CORES : 4))" -c"$conns" -d"${secs}s" --timeout "${WRK_TIMEOUT:-2}s" \
    --latency "${args[@]}" "$url")"
  if [[ "${BENCH_EXPECT_2XX:-1}" == 1 ]] && grep -q "Non-2xx\|Socket errors" <<<"$out"; then
    echo "wrk: errors or answers other than 2xx from $url" >&2
    grep "Non-2xx\|Socket errors" <<<"$out" >&2
  fi
  awk '
    function ms(v) {
      if (v ~ /us$/) { sub(/us$/, "", v); return v / 1000 }
      if (v ~ /ms$/) { sub(/ms$/, "", v); return v }
      if (v ~ /s$/) { sub(/s$/, "", v); return v * 1000 }
      return v
    }
    /^Requests\/sec:/ { rps = $2 }
    $1 == "Latency" && mean == "" { mean = ms($2) }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    /Non-2xx or 3xx responses:/ { bad = $NF }
    END { print rps, p50, p99, mean, bad + 0 }' <<<"$out"
}

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
peak_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
# Starts a new peak-memory window for the process.
reset_peak() { echo 5 >"/proc/$1/clear_refs"; }

# One file into a folder as the administrator ($token, $base); prints the answer's first "url".
bench_upload() { # folder file name type
  curl -sf -H "Authorization: Bearer $token" -F "file=@$2;filename=$3;type=$4" \
    "$base/api/media/upload?folder=$1" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)[0]["url"])'
}

# A file of MIB mebibytes of random bytes that sniffs as a ZIP archive.
make_archive() { # file mib
  {
    printf 'PK\003\004'
    head -c "$(($2 * 1024 * 1024 - 4))" /dev/urandom
  } >"$1"
}

# The service's resident KiB while COUNT keep-alive connections, each answered once, sit idle.
held_rss_kib() { # count
  local flag="$work/hold.$RANDOM" holder held
  python3 - "$app_port" "$flag" "$1" <<'PY' &
import socket, sys, time
port, flag, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
socks = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /no/such/route HTTP/1.1\r\nHost: x\r\n\r\n")
    socks.append(s)
for s in socks:
    s.recv(4096)
open(flag, "w").close()
time.sleep(60)
PY
  holder=$!
  pids+=("$holder")
  for _ in $(seq 300); do [[ -f "$flag" ]] && break; sleep 0.1; done
  sleep 1
  held="$(rss_kib "$svc_pid")"
  kill "$holder" 2>/dev/null || true
  echo "$held"
}

# Starts nginx (access log on, as the service logs every request) with SERVER_BODY inside its one
# server block and HTTP_BODY (optional: upstreams) beside it, listening on a free port; sets
# ngx_port. NAME (default nginx) names its folder under $work, so that several can run.
bench_start_nginx() { # server-body [http-body] [name]
  local nginx_bin dir="$work/${3:-nginx}"
  nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
  ngx_port="$(free_port)"
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<NGX
worker_processes $CORES;
pid $dir/nginx.pid;
error_log $dir/error.log;
daemon off;
events { worker_connections 4096; }
http {
  access_log $dir/access.log;
  client_body_temp_path $dir;
  proxy_temp_path $dir;
  fastcgi_temp_path $dir;
  uwsgi_temp_path $dir;
  scgi_temp_path $dir;
  types { }
${2:-}
  server {
    listen 127.0.0.1:$ngx_port;
$1
  }
}
NGX
  "$nginx_bin" -c "$dir/nginx.conf" -p "$dir" &
  pids+=("$!")
  wait_port "$ngx_port"
}
