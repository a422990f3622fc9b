#!/usr/bin/env bash
# A mixed workload for MINUTES (default 10) against a Release build: reads of every public
# route, sign-ins, uploads, updates and deletes by an administrator, with the service's memory,
# descriptors and database connections sampled; then 10,000 idle connections held while reads go
# on. Writes bench/out/soak-summary.txt and bench/out/soak-samples.csv; exits 1 on a failed check.
#
#   bench/soak.sh [MINUTES] [READERS]
set -euo pipefail

MINUTES="${1:-10}"
READERS="${2:-32}"
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

bench_need python3 psql curl
# Room for 10,000 idle connections on both ends (each process has its own limit).
hard="$(ulimit -Hn)"
[[ "$hard" == unlimited ]] && hard=65536
ulimit -n "$((hard < 65536 ? hard : 65536))"
if (($(ulimit -n) < 10500)); then
  echo "soak: the descriptor limit $(ulimit -n) leaves no room for 10,000 idle connections" >&2
  exit 1
fi
bench_build
bench_start_service
token="$(bench_admin_token)"
mkdir -p "$ROOT/bench/out"
status=0
python3 "$ROOT/bench/soak.py" --port "$app_port" --pid "$svc_pid" \
  --dsn "postgresql://postgres@127.0.0.1:$pg_port/quillon" --token "$token" \
  --minutes "$MINUTES" --readers "$READERS" --out "$ROOT/bench/out" || status=$?
{
  echo "the service's own log lines beside its requests:"
  bench_service_notes "$work/app/stdout.log" "$work/app/requests.log"
} | tee -a "$ROOT/bench/out/soak-summary.txt"
exit "$status"
