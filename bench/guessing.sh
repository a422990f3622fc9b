#!/usr/bin/env bash
# Password guessing against a Release build: how long 100 wrong passwords for one existing address
# take and how many of them are checked, and the median time of a sign-in for an unknown address
# against a wrong password for a known one.
#
#   bench/guessing.sh [RUNS]     RUNS sign-ins on each side for the medians (default 40)
#
# The medians are taken with the failure limits off, so every sign-in reaches the hash; the 100
# guesses run with the limits the service starts with unless LOGIN_FAILURES_PER_EMAIL and
# LOGIN_FAILURES_PER_CLIENT say otherwise. QUILLON_BIN picks another binary.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
RUNS="${1:-40}"

# shellcheck source=bench/lib.sh
source "$HERE/lib.sh"
bench_need curl python3
bench_build

start_app() { # extra environment for the service, as NAME=VALUE words
  if [[ -n "${svc_pid:-}" ]]; then
    kill "$svc_pid"
    wait "$svc_pid" 2>/dev/null || true
  fi
  (cd "$work/app" && exec env "$@" "$QUILLON_BIN" >>"$work/app/stdout.log" 2>>"$work/app/requests.log") &
  svc_pid=$!
  pids+=("$svc_pid")
  wait_port "$app_port"
}

BENCH_LOGIN_FAILURES_PER_EMAIL=0 BENCH_LOGIN_FAILURES_PER_CLIENT=0 bench_start_service
curl -sf -o /dev/null -H 'Content-Type: application/json' \
  -d '{"email":"known@example.test","password":"right password"}' \
  "http://127.0.0.1:$app_port/api/auth/register"
curl -sf -o /dev/null -H 'Content-Type: application/json' \
  -d '{"email":"other@example.test","password":"right password"}' \
  "http://127.0.0.1:$app_port/api/auth/register"

timings() { # mode: "medians" or "guesses"
  python3 - "$app_port" "$1" "$RUNS" <<'PY'
import concurrent.futures, http.client, json, statistics, sys, threading, time
port, mode, runs = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
local = threading.local()
def login(email, password):
    if not hasattr(local, "conn"):
        local.conn = http.client.HTTPConnection("127.0.0.1", port)
    conn = local.conn
    body = json.dumps({"email": email, "password": password})
    start = time.perf_counter()
    conn.request("POST", "/api/auth/login", body, {"Content-Type": "application/json"})
    res = conn.getresponse()
    res.read()
    return res.status, (time.perf_counter() - start) * 1000
if mode == "medians":
    known, unknown = [], []
    for i in range(runs):  # interleaved, so load weighs on both sides alike
        known.append(login("known@example.test", "wrong password")[1])
        unknown.append(login(f"nobody{i}@example.test", "wrong password")[1])
    k, u = statistics.median(known), statistics.median(unknown)
    print(f"median of {runs}: known address, wrong password {k:.2f} ms; "
          f"unknown address {u:.2f} ms; unknown/known {u / k:.2f}")
else:
    # One after another, then the same over 16 connections at once, for a second address.
    for conns, email in ((1, "known@example.test"), (16, "other@example.test")):
        start = time.perf_counter()
        with concurrent.futures.ThreadPoolExecutor(conns) as pool:
            answers = list(pool.map(lambda _: login(email, "wrong password")[0], range(100)))
        total = time.perf_counter() - start
        counts = ", ".join(f"{answers.count(s)} x {s}" for s in sorted(set(answers)))
        print(f"100 wrong passwords for one address over {conns} connection(s): {total:.2f} s "
              f"in all; answers {counts}")
PY
}

echo "guessing: $QUILLON_BIN on $CORES cores"
timings medians
start_app "LOGIN_FAILURES_PER_EMAIL=${LOGIN_FAILURES_PER_EMAIL:-5}" \
  "LOGIN_FAILURES_PER_CLIENT=${LOGIN_FAILURES_PER_CLIENT:-20}"
timings guesses
