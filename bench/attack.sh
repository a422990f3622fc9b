# Shared by bench/idle_flood.sh and bench/slow_bodies.sh: one attack from bench/abuse.py against a
# fresh service (Release build, or QUILLON_BIN), and while it holds, what a legitimate client
# gets: GET /api/projects one after another, one sign-in and one upload, with the service's
# threads (from /proc/PID/status) and resident memory. Source it after choosing the figures.
# shellcheck shell=bash

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

threads_of() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }

# Prints one line of figures per measurement, then the attacker's own summary.
attack_run() { # mode count hold_secs read_secs
  local mode="$1" count="$2" hold="$3" read_secs="$4"
  bench_need python3 curl psql
  bench_build
  bench_start_service
  token="$(bench_admin_token)"
  base="http://127.0.0.1:$app_port"
  local archive="$work/upload.zip"
  make_archive "$archive" 1
  echo "$mode: $QUILLON_BIN on $CORES cores, $count connections held $hold s"
  echo "before: $(threads_of "$svc_pid") threads, $(rss_kib "$svc_pid") KiB resident"

  local flag="$work/attack.ready" attacker
  python3 "$ROOT/bench/abuse.py" "$mode" "$app_port" "$count" "$hold" "$flag" \
    >"$work/attack.out" &
  attacker=$!
  pids+=("$attacker")
  for _ in $(seq 1200); do [[ -f "$flag" ]] && break; sleep 0.1; done
  [[ -f "$flag" ]] || { echo "$mode: the attack did not get its connections open" >&2; exit 1; }
  sleep 1
  reset_peak "$svc_pid"
  echo "attack open: $(threads_of "$svc_pid") threads, $(rss_kib "$svc_pid") KiB resident"

  local creds='{"email":"bench@example.test","password":"bench password"}' reader signin upload
  python3 "$ROOT/bench/abuse.py" read "$app_port" /api/projects "$read_secs" >"$work/reader.out" &
  reader=$!
  curl -s -o /dev/null -m 60 -w 'sign-in: %{http_code} in %{time_total} s\n' \
    -H 'Content-Type: application/json' -d "$creds" "$base/api/auth/login" >"$work/signin.out" &
  signin=$!
  curl -s -o /dev/null -m 60 -w 'upload:  %{http_code} in %{time_total} s\n' \
    -H "Authorization: Bearer $token" -F "file=@$archive;filename=app.zip;type=application/zip" \
    "$base/api/media/upload?folder=source-code" >"$work/upload.out" &
  upload=$!
  pids+=("$reader" "$signin" "$upload")
  local most=0 now
  while kill -0 "$reader" 2>/dev/null || kill -0 "$signin" 2>/dev/null ||
    kill -0 "$upload" 2>/dev/null; do
    now="$(threads_of "$svc_pid")"
    ((now > most)) && most="$now"
    sleep 0.2
  done
  wait "$reader" "$signin" "$upload" || true
  cat "$work/reader.out" "$work/signin.out" "$work/upload.out"
  echo "during: at most $most threads; $(rss_kib "$svc_pid") KiB resident, peak $(peak_kib "$svc_pid") KiB"
  wait "$attacker" || true
  cat "$work/attack.out"
}
