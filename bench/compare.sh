#!/usr/bin/env bash
# The service against an anchor per scenario, on the seed catalogue of bench/up.sh.
#
#   bench/compare.sh [SECONDS_PER_RUN] [ROUNDS]
#
# Every scenario runs service and anchor in turn, A B A B, ROUNDS times after one warm-up each,
# and keeps the median of each figure. Prints one table and writes it, with the core count, the
# date and the memory figures, to bench/RESULTS.md; draws throughput and p99 per scenario into
# bench/results.png. BENCH_ARCHIVE_MIB (default 2048; 0 skips it) sizes the archive of the
# memory check. QUILLON_BIN picks the binary under test (see bench/lib.sh).
#
# Anchors: nginx serving the same bytes (every public read route's answer is captured from the
# service before the load and checked unchanged after it); pgbench sending the same statements
# the same way (read from the database's own statement log for the route's first request);
# bcrypt at cost 10 on every core; a presigned GET straight from the store; ffmpeg alone with the
# service's arguments. The mixed scenario reads while an administrator writes once a second and
# checks that no read was stale (bench/mixed.py).
set -euo pipefail

SECS="${1:-10}"
ROUNDS="${2:-3}"
ARCHIVE_MIB="${BENCH_ARCHIVE_MIB:-2048}"
CONNS=64
PG_THREADS=4  # as many as wrk's
SLUG=portfolio-project-15
ROUTE_CONNS=(8 64)
MIXED_SECS=$((SECS * 2 > 10 ? SECS * 2 : 10))
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=bench/up.sh
source "$HERE/up.sh"

load_at_start="$(cut -d' ' -f1-3 /proc/loadavg)"
bench_up
mkdir -p "$work/sql" "$work/bodies"

# --- the two sides ------------------------------------------------------------------------------
# Each prints "requests/s p50 p99 mean" (milliseconds); "-" where a side has no such figure.

side_wrk() { # url conns [lua script]
  local rps p50 p99 mean bad
  read -r rps p50 p99 mean bad < <(run_wrk_stats "$@")
  ((bad == 0)) || echo "compare: $bad answers other than 2xx from $1" >&2
  echo "$rps $p50 $p99 $mean"
}

# The statements one request sends, as the database logged them, as a pgbench script.
# Call it before the route's first request: an answer the service keeps would log only its
# check. A committed transaction just before the window makes any kept answer out of date too.
capture_sql() { # name url
  local name="$1" url="$2" from to
  curl -s -o /dev/null "$base/api/categories/999999"  # the pool is open before the window
  psql -q "$pg_dsn" -c "SELECT txid_current()" >/dev/null
  psql -q "$pg_dsn" -c "ALTER SYSTEM SET log_statement = 'all'" -c "SELECT pg_reload_conf()" \
    >/dev/null
  sleep 0.5
  from="$(stat -c %s "$pg_log")"
  curl -s -o /dev/null -w '%{http_code}' "$url" >"$work/sql/$name.code"
  sleep 0.5
  to="$(stat -c %s "$pg_log")"
  psql -q "$pg_dsn" -c "ALTER SYSTEM RESET log_statement" -c "SELECT pg_reload_conf()" >/dev/null
  tail -c "+$((from + 1))" "$pg_log" | head -c "$((to - from))" >"$work/sql/$name.log"
  python3 "$HERE/pgscript.py" "$work/sql/$name.log" "$work/sql/$name.sql" "$work/sql/$name.defs" \
    >"$work/sql/$name.mode"
}

# pgbench's per-transaction times come from a clock each thread reads once per batch of
# answers, so with 16 clients a thread many are logged as 0: only its mean (clients over
# throughput) is exact, and the percentiles stay empty.
side_pgbench() { # name [clients]
  local name="$1" clients="${2:-$CONNS}" mode defs out tps mean
  mode="$(cat "$work/sql/$name.mode")"
  mapfile -t defs <"$work/sql/$name.defs"
  out="$(pgbench -n -M "$mode" -c "$clients" -j "$((clients < PG_THREADS ? clients : PG_THREADS))" \
    -T "$SECS" -f "$work/sql/$name.sql" \
    "${defs[@]}" "$pg_dsn" 2>&1)" || { echo "$out" >&2; return 1; }
  grep -Eq '^number of failed transactions: [1-9]' <<<"$out" && echo "pgbench: transactions failed" >&2
  tps="$(sed -n 's/^tps = \([0-9.]*\) (without initial connection time)/\1/p' <<<"$out")"
  mean="$(sed -n 's/^latency average = \([0-9.]*\) ms/\1/p' <<<"$out")"
  printf '%.1f - - %s\n' "$tps" "$mean"
}

side_bcrypt() { echo "$("$bcrypt_bin" "$SECS") - - -"; }

# ffmpeg on the upload's file with the service's arguments, on 4 workers at once (the upload's 4
# connections). Runs/s over all workers, and the time of one run.
side_ffmpeg() {
  local deadline w workers=()
  deadline="$(awk -v s="$SECS" -v now="$(date +%s.%N)" 'BEGIN { printf "%.3f", now + s }')"
  mkdir -p "$work/ffmpeg"
  for w in 1 2 3 4; do
    (
      src="$work/ffmpeg/in-$w.jpg"
      cp "$jpeg" "$src"
      while awk -v d="$deadline" -v now="$(date +%s.%N)" 'BEGIN { exit !(now < d) }'; do
        t0="$(date +%s.%N)"
        ffmpeg -y -i "$src" -c:v libwebp -q:v 80 -preset picture -loop 0 -an -fps_mode passthrough \
          "$src.webp" </dev/null >/dev/null 2>&1
        echo "$t0 $(date +%s.%N)"
      done
    ) >"$work/ffmpeg/times-$w" &
    workers+=("$!")
  done
  wait "${workers[@]}"
  cat "$work/ffmpeg/times-"* | awk '{ print ($2 - $1) * 1000, $1, $2 }' | sort -g | awk '
    NR == 1 || $2 < first { first = $2 } $3 > last { last = $3 }
    { a[NR] = $1; sum += $1 }
    END { printf "%.2f %.1f %.1f %.1f\n", NR / (last - first), a[int(NR * 0.5) + 1],
            a[int(NR * 0.99) + 1], sum / NR }'
}

# --- scenarios ----------------------------------------------------------------------------------

rows=()      # markdown rows
chart=()     # label svc_rps anchor_rps svc_p99 anchor_p99
status_of() { curl -s -o "$2" -w '%{http_code}' "$1" || true; }

# Runs one scenario: a warm-up of each side, then ROUNDS of every side in turn. Sets the medians
# m_rps[i], m_p50[i], m_p99[i] and m_mean[i] of side i.
measure_sides() { # "command" ...
  local i k f
  local -a got
  local -A all=()
  for f in "$@"; do eval "$f" >/dev/null; done
  for ((i = 0; i < ROUNDS; i++)); do
    for ((k = 1; k <= $#; k++)); do
      read -r -a got < <(eval "${!k}")
      for f in 0 1 2 3; do all[$k.$f]+="${got[$f]} "; done
    done
  done
  m_rps=() m_p50=() m_p99=() m_mean=()
  for ((k = 1; k <= $#; k++)); do
    # shellcheck disable=SC2086  # the figures split on spaces
    m_rps+=("$(median ${all[$k.0]})") m_p50+=("$(median ${all[$k.1]})")
    # shellcheck disable=SC2086
    m_p99+=("$(median ${all[$k.2]})") m_mean+=("$(median ${all[$k.3]})")
  done
}

# The same for a service and its anchor. Sets s_* and a_*.
measure() { # "service command" "anchor command"
  measure_sides "$1" "$2"
  s_rps="${m_rps[0]}" s_p50="${m_p50[0]}" s_p99="${m_p99[0]}" s_mean="${m_mean[0]}"
  a_rps="${m_rps[1]}" a_p50="${m_p50[1]}" a_p99="${m_p99[1]}" a_mean="${m_mean[1]}"
}

# Appends the scenario's row. `check` is an awk condition over s_rps, a_rps, s_p99, a_p99,
# s_mean, a_mean and r (the ratio given by the awk expression `ratio`).
report() { # label chart_label target ratio check
  local label="$1" short="$2" target="$3" ratio met
  ratio="$(awk -v s_rps="$s_rps" -v a_rps="$a_rps" -v s_p99="$s_p99" -v a_p99="$a_p99" \
    -v s_mean="$s_mean" -v a_mean="$a_mean" "BEGIN { printf \"%.2f\", $4 }")"
  met="$(awk -v s_rps="$s_rps" -v a_rps="$a_rps" -v s_p99="$s_p99" -v a_p99="$a_p99" \
    -v s_mean="$s_mean" -v a_mean="$a_mean" -v r="$ratio" \
    "BEGIN { print (($5) ? \"met\" : \"**missed**\") }")"
  rows+=("| $label | $target | $s_rps | $s_p50 | $s_p99 | $a_rps | $a_p50 | $a_p99 | $ratio | $met |")
  chart+=("\"$short\" $s_rps ${a_rps/-/NaN} $s_p99 ${a_p99/-/NaN}")
  printf '%s\n' "${rows[-1]}" >&2
}

missing() { # label status
  rows+=("| $1 | | not served (status $2) | | | | | | | n/a |")
  printf '%s\n' "${rows[-1]}" >&2
}

# Answers before and after the load must be the same bytes: nothing may be cached or reused.
same_answer() { # url before_file
  cmp -s "$2" <(curl -sf "$1") || echo "compare: $1 answered differently after the load" >&2
}

reset_peak "$svc_pid"

openapi_url="$base/swagger/openapi.yaml"
code="$(status_of "$openapi_url" "$work/bodies/openapi")"
if [[ "$code" == 200 ]]; then
  cmp -s "$work/bodies/openapi" "$openapi_file" || cp "$work/bodies/openapi" "$openapi_file"
  measure "side_wrk $openapi_url $CONNS $SECS" "side_wrk $ngx_url $CONNS $SECS"
  same_answer "$openapi_url" "$work/bodies/openapi"
  report '"GET /swagger/openapi.yaml"' openapi.yaml ">= 0.8 of nginx, p99 <= 1.5x" "s_rps / a_rps" \
    "r >= 0.8 && s_p99 <= 1.5 * a_p99"
else
  missing '"GET /swagger/openapi.yaml"' "$code"
fi

# --- public read routes: the service, nginx serving its bytes, pgbench its statements ----------

# label|path under /api|chart label
ROUTES=(
  "GET /api/projects|/projects|projects"
  "GET /api/projects/{slug}|/projects/$SLUG|project"
  "GET /api/stackitems|/stackitems|stackitems"
  "GET /api/stackitems/{id}|/stackitems/9|stackitem"
  "GET /api/categories|/categories|categories"
  "GET /api/categories/{id}|/categories/2|category"
  "GET /api/documents|/documents|documents"
  "GET /api/documents/{id}|/documents/3|document"
  "GET /api/documents/by-type/{type}|/documents/by-type/CERTIFICATE|by-type"
)
route_rows=()
declare -A route_rps=()

# Statements first (the route's first request), then the answer, body and head apart.
mkdir -p "$work/routes/api" "$work/heads"
served=()
for route in "${ROUTES[@]}"; do
  IFS='|' read -r label path short <<<"$route"
  capture_sql "$short" "$base/api$path"
  code="$(cat "$work/sql/$short.code")"
  if [[ "$code" != 200 ]]; then
    missing "\"$label\"" "$code"
    continue
  fi
  mkdir -p "$(dirname "$work/routes/api$path")"
  curl -sf -D "$work/heads/$short" -o "$work/routes/api$path.json" "$base/api$path"
  served+=("$route")
done

# nginx answers each captured body at the route's own path, with the service's Content-Type.
bench_start_nginx "    root $work/routes;
    location /api/ {
      default_type application/json;
      try_files \$uri.json =404;
    }" "" nginx-routes
routes_port="$ngx_port"
for route in "${served[@]}"; do
  IFS='|' read -r label path short <<<"$route"
  cmp -s "$work/routes/api$path.json" <(curl -sf "http://127.0.0.1:$routes_port/api$path") ||
    { echo "compare: nginx does not serve the captured $path" >&2; exit 1; }
done

# Header names of one answer from each side, and the size of each head.
head_summary() { # head file
  tr -d '\r' <"$1" | awk -F: 'NR > 1 && NF > 1 { names = names (names ? ", " : "") $1 }
    END { print names }'
}
etag_kept=no
grep -qi '^etag:' "$work/heads/"* 2>/dev/null && etag_kept=yes  # the service's heads only
heads_line=""
if ((${#served[@]})); then
  IFS='|' read -r _ path short <<<"${served[0]}"
  curl -s -D "$work/heads/nginx" -o /dev/null "http://127.0.0.1:$routes_port/api$path"
  heads_line="$(printf 'Heads of GET /api%s: the service sends %s bytes (%s); nginx sends %s bytes (%s).' \
    "$path" "$(stat -c %s "$work/heads/$short")" "$(head_summary "$work/heads/$short")" \
    "$(stat -c %s "$work/heads/nginx")" "$(head_summary "$work/heads/nginx")")"
fi

for route in "${served[@]}"; do
  IFS='|' read -r label path short <<<"$route"
  url="$base/api$path"
  mode="$(cat "$work/sql/$short.mode")"
  for conns in "${ROUTE_CONNS[@]}"; do
    measure_sides "side_wrk $url $conns $SECS" \
      "side_wrk http://127.0.0.1:$routes_port/api$path $conns $SECS" \
      "side_pgbench $short $conns"
    row="$(awk -v s="${m_rps[0]}" -v n="${m_rps[1]}" -v g="${m_rps[2]}" -v sp="${m_p99[0]}" \
      -v np="${m_p99[1]}" 'BEGIN {
        r = s / n; q = sp / np
        printf "%.2f | %.2f | %.2f | %s", r, q, s / g, (r >= 0.8 && q <= 2) ? "met" : "**missed**" }')"
    route_rows+=("| \"$label\" | $conns | ${m_rps[0]} | ${m_p50[0]} | ${m_p99[0]} | ${m_rps[1]} | ${m_p50[1]} | ${m_p99[1]} | ${m_rps[2]} ($mode) | $row |")
    chart+=("\"$short $conns\" ${m_rps[0]} ${m_rps[1]} ${m_p99[0]} ${m_p99[1]}")
    route_rps[$short.$conns]="${m_rps[0]}"
    printf '%s\n' "${route_rows[-1]}" >&2
  done
  cmp -s "$work/routes/api$path.json" <(curl -sf "$url") ||
    echo "compare: $url answered differently after the load" >&2
done

curl -sf "$object_url" -o "$work/bodies/object"
measure "side_wrk $object_url 16 $SECS" "side_wrk '$store_url' 16 $SECS"
same_answer "$object_url" "$work/bodies/object"
report '"GET /uploads/photos/{name}" 256 KiB, 16 conns' "uploads GET" ">= 0.9 of the store" \
  "s_rps / a_rps" "r >= 0.9"
read_peak="$(peak_kib "$svc_pid")"

# --- mixed: readers at full speed while an administrator renames a category once a second ------

mixed_url="$base/api/categories"
python3 "$HERE/mixed.py" "$base" "$token" 2 "$MIXED_SECS" >"$work/mixed.out" &
mixed_pid=$!
pids+=("$mixed_pid")
mixed_was="$(side_wrk "$mixed_url" "$CONNS" "$MIXED_SECS")"
wait "$mixed_pid" || echo "compare: the staleness check failed" >&2
read -r mixed_writes mixed_reads mixed_stale <"$work/mixed.out" || true
read -r s_rps s_p50 s_p99 s_mean <<<"$mixed_was"
a_rps="${route_rps[categories.$CONNS]:-0}" a_p50=- a_p99=- a_mean=-
report "\"GET /api/categories\" while \"PUT /api/categories/{id}\" once a second: ${mixed_writes:-0} renames, ${mixed_reads:-0} probe reads, ${mixed_stale:-?} stale" \
  mixed "no stale read; read rate against the same route unmixed" \
  "(a_rps > 0 ? s_rps / a_rps : 0)" \
  "${mixed_stale:-1} == 0 && ${mixed_writes:-0} > 0"

export BENCH_LOGIN_EMAIL="$login_email" BENCH_LOGIN_PASSWORD="$login_password"
code="$(curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
  -d "{\"email\":\"$login_email\",\"password\":\"$login_password\"}" "$base/api/auth/login")"
if [[ "$code" == 200 ]]; then
  WRK_TIMEOUT=30 measure "side_wrk $base/api/auth/login $CONNS $SECS $HERE/login.lua" side_bcrypt
  report '"POST /api/auth/login"' login ">= 0.9 of bcrypt-10 on $CORES cores" "s_rps / a_rps" \
    "r >= 0.9"
else
  missing '"POST /api/auth/login"' "$code"
fi

export BENCH_TOKEN="$token" BENCH_UPLOAD_FILE="$jpeg" BENCH_UPLOAD_NAME=photo.jpg \
  BENCH_UPLOAD_TYPE=image/jpeg
WRK_TIMEOUT=120 measure "side_wrk '$base/api/media/upload?folder=photos' 4 $SECS $HERE/upload.lua" \
  side_ffmpeg
report "\"POST /api/media/upload?folder=photos\" $(($(stat -c %s "$jpeg") / 1024)) KiB JPEG, 4 conns" \
  "upload POST" "time per upload <= 1.15x ffmpeg's" "s_mean / a_mean" "r <= 1.15"

# --- memory -------------------------------------------------------------------------------------

sleep 2
before_rss="$(rss_kib "$svc_pid")"
held_rss="$(held_rss_kib 1000)"

archive_line="archive check skipped (BENCH_ARCHIVE_MIB=0)"
archive_met=n/a
if ((ARCHIVE_MIB > 0)); then
  archive="$work/archive.zip"
  make_archive "$archive" "$ARCHIVE_MIB"
  sum_in="$(sha256sum "$archive" | cut -d' ' -f1)"
  sleep 2
  reset_peak "$svc_pid"
  url="$(bench_upload source-code "$archive" app.zip application/zip)"
  up_peak="$(peak_kib "$svc_pid")"
  reset_peak "$svc_pid"
  sum_out="$(curl -sf "$base$url" | sha256sum | cut -d' ' -f1)"
  down_peak="$(peak_kib "$svc_pid")"
  rm -f "$archive"
  [[ "$sum_in" == "$sum_out" ]] || echo "compare: the downloaded archive differs from the upload" >&2
  archive_line="$(awk -v u="$up_peak" -v d="$down_peak" 'BEGIN {
    printf "%.1f MiB peak during the upload, %.1f MiB during the download", u / 1024, d / 1024 }')"
  archive_met="$(awk -v u="$up_peak" -v d="$down_peak" 'BEGIN {
    print (u < 150 * 1024 && d < 150 * 1024) ? "met" : "**missed**" }')"
fi

mem_row() { # label target figure condition
  rows+=("| $1 | $2 | $3 | | | | | | | $4 |")
}
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }
yes_no() { awk "BEGIN { print ($1) ? \"met\" : \"**missed**\" }"; }
mem_row "memory, idle" "< 30 MiB resident" "$(mib "$idle_rss")" "$(yes_no "$idle_rss < 30 * 1024")"
mem_row "memory, peak under the read load" "< 100 MiB" "$(mib "$read_peak")" \
  "$(yes_no "$read_peak < 100 * 1024")"
mem_row "memory, 1,000 idle connections" "< 20 MiB more" "+$(mib "$((held_rss - before_rss))")" \
  "$(yes_no "$held_rss - $before_rss < 20 * 1024")"
mem_row "memory, $ARCHIVE_MIB MiB archive up and down" "peak < 150 MiB" "$archive_line" "$archive_met"

# --- results ------------------------------------------------------------------------------------

results="$HERE/RESULTS.md"
{
  echo "# Benchmark results"
  echo
  printf '%s cores, %s, %s rounds of %s s per side, interleaved; medians. ' \
    "$CORES" "$(date -u '+%Y-%m-%d %H:%M UTC')" "$ROUNDS" "$SECS"
  echo "Latencies in milliseconds; 64 connections unless stated."
  echo "Ratios: requests/s of the service over its anchor's (time per upload for the upload)."
  echo
  echo "Code: $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown) on branch" \
    "$(git -C "$ROOT" rev-parse --abbrev-ref HEAD 2>/dev/null || echo unknown); answers carry" \
    "an ETag: $etag_kept. Load average when the run started: $load_at_start (other work shares" \
    "the machine; every ratio compares sides measured in turn within one round)."
  echo
  echo "## Public read routes against nginx serving the same bytes"
  echo
  echo "Target: >= 0.8 of nginx's requests/s and p99 <= 2x nginx's, at 8 and at 64 connections."
  echo "pgbench runs the route's statements with as many clients as wrk has connections."
  echo
  echo "| route | conns | service req/s | p50 | p99 | nginx req/s | p50 | p99 | pgbench tps | vs nginx | p99 vs nginx | vs pgbench | met |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"
  printf '%s\n' "${route_rows[@]}"
  echo
  echo "Every body nginx served is the one the service answered before the load, and the service"
  echo "answered the same after it. $heads_line"
  echo
  echo "## Other scenarios"
  echo
  echo "| scenario | target | service req/s | p50 | p99 | anchor req/s | p50 | p99 | ratio | met |"
  echo "|---|---|---:|---:|---:|---:|---:|---:|---:|---|"
  printf '%s\n' "${rows[@]}"
  echo
  echo "The mixed scenario runs wrk at $CONNS connections for $MIXED_SECS s while bench/mixed.py"
  echo "renames a category through the API once a second and 4 probes read it back; a probe read"
  echo "sent after a rename's 2xx answer that shows an older title counts as stale."
  echo
  echo "Anchors: nginx serving the same file with its access log on; pgbench at 64 clients on"
  echo "$PG_THREADS threads running the statements the database logged for one request, in the"
  echo "query mode the service uses; bcrypt_rate (bench/bcrypt_rate.cpp) hashing at cost 10 on"
  echo "$CORES threads, hashes/s; a presigned GET of the same object from the store; ffmpeg with the"
  echo "service's arguments on 4 workers, runs/s and time per run."
  echo
  echo "![throughput and p99 per scenario](results.png)"
  local_sql=("$work/sql/"*.sql)
  if [[ -e "${local_sql[0]}" ]]; then
    echo
    echo "## Statements replayed by pgbench"
    echo
    echo "As the database logged them for one request (the values go as bound parameters)."
    for f in "${local_sql[@]}"; do
      echo
      echo "$(basename "$f" .sql):"
      echo
      echo '```sql'
      cat "$f"
      if [[ -s "${f%.sql}.defs" ]]; then sed 's/^/-- pgbench /' "${f%.sql}.defs"; fi
      echo '```'
    done
  fi
} >"$results"

printf '%s\n' "${chart[@]}" >"$work/chart.dat"
gnuplot <<GP
set terminal pngcairo size 1800,1000 font "sans,10"
set output "$HERE/results.png"
set datafile missing "NaN"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set logscale y
set grid ytics
set xtics rotate by -25 nomirror
set key top right
set multiplot layout 2,1 title "service against its anchor ($CORES cores, $(date -u +%Y-%m-%d))"
set ylabel "requests/s (log)"
plot "$work/chart.dat" using 2:xtic(1) title "service" lc rgb "#3060c0", \
     "" using 3 title "anchor" lc rgb "#c08030"
set ylabel "p99 ms (log)"
plot "$work/chart.dat" using 4:xtic(1) title "service" lc rgb "#3060c0", \
     "" using 5 title "anchor" lc rgb "#c08030"
unset multiplot
GP

echo
cat "$results"
