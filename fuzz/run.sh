#!/usr/bin/env bash
# Builds the libFuzzer harnesses and runs each for SECONDS, in parallel (FUZZ_JOBS at a time,
# default the core count up to 8), on a scratch copy of its seed corpus:
#   fuzz/run.sh SECONDS [HARNESS...]      (all harnesses when none is named)
# The regression inputs of a harness are replayed first. Prints the executions of each harness
# and exits non-zero on any crash, leak, timeout or broken property; the scratch folder, with the
# offending input, is then kept and its path printed.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
FUZZ="$ROOT/fuzz"
BUILD="${FUZZ_BUILD_DIR:-$ROOT/build/fuzz}"
ALL=(dotenv router http_request req_body multipart jwt sniff list_columns timestamp_id conditional)

say() { printf 'fuzz: %s\n' "$*" >&2; }

if (($# < 1)) || ! [[ "$1" =~ ^[0-9]+$ ]]; then
  echo "usage: fuzz/run.sh SECONDS [HARNESS...]" >&2
  exit 2
fi
seconds="$1"
shift
harnesses=("$@")
((${#harnesses[@]})) || harnesses=("${ALL[@]}")
for h in "${harnesses[@]}"; do
  [[ -f "$FUZZ/$h.cpp" ]] || { say "no harness named $h"; exit 2; }
done

# The longest input worth trying: a little past what each parser looks at, and for the readers
# a little past the limits they work under. http_request: the five leading bytes and a head one
# 4 KiB past the server's 1 MiB head limit. req_body: the first byte and a body one 4 KiB chunk
# past the 1 MiB body limit. multipart: the first byte and a body one 64 KiB reader buffer past
# the harness's 1 MiB memory budget. conditional: the eight size bytes and a field value 4 KiB
# past the 1 MiB head that holds it.
max_len() {
  case "$1" in
    router) echo 512 ;;
    timestamp_id) echo 128 ;;
    sniff | jwt | list_columns) echo 1024 ;;
    http_request) echo $((5 + (1 << 20) + 4096)) ;;
    req_body) echo $((1 + (1 << 20) + 4096)) ;;
    multipart) echo $((1 + (1 << 20) + (64 << 10))) ;;
    conditional) echo $((8 + (1 << 20) + 4096)) ;;
    *) echo 4096 ;;
  esac
}
dict_of() {
  case "$1" in
    req_body) echo "$FUZZ/dict/json.dict" ;;
    list_columns) echo "$FUZZ/dict/json.dict" ;;
    *) [[ -f "$FUZZ/dict/$1.dict" ]] && echo "$FUZZ/dict/$1.dict" ;;
  esac
}

# Debian packages, installed only when missing; the package lists are refreshed once.
need=()
command -v clang++-16 >/dev/null || need+=(clang-16)
[[ -e /usr/lib/llvm-16/lib/clang/16/lib/linux/libclang_rt.fuzzer-x86_64.a ]] ||
  need+=(libclang-rt-16-dev)
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
if ((${#need[@]})); then
  say "installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

cmake -S "$FUZZ" -B "$BUILD" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
targets=()
for h in "${harnesses[@]}"; do targets+=("fuzz_$h"); done
cmake --build "$BUILD" -j "$(nproc 2>/dev/null || echo 2)" --target "${targets[@]}"

scratch="$(mktemp -d -t quillon-fuzz.XXXXXX)"
jobs="${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}"
((jobs > 8)) && jobs=8
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# One harness: replay its regressions, then fuzz a copy of its corpus. Writes the executions,
# the exit status and the longest input that found new coverage to its folder.
run_one() {
  local h="$1" dir="$scratch/$1"
  mkdir -p "$dir/corpus" "$dir/tmp"
  # A short pass leaves out the seeds over 256 KiB: under the sanitizers a 1 MiB input takes
  # half a second, and mutating them would fill most of a pass of a few seconds.
  local size_cap=()
  ((seconds < 60)) && size_cap=(-size -257k)
  [[ -d "$FUZZ/corpus/$h" ]] &&
    find "$FUZZ/corpus/$h" -maxdepth 1 -type f "${size_cap[@]}" -exec cp -t "$dir/corpus/" {} +
  local bin="$BUILD/fuzz_$h" rc=0 longest
  local args=(-max_len="$(max_len "$h")" -timeout=10 -rss_limit_mb=2048
    -artifact_prefix="$dir/" -print_final_stats=1)
  local dict
  dict="$(dict_of "$h" || true)"
  [[ -n "$dict" ]] && args+=(-dict="$dict")
  if compgen -G "$FUZZ/regressions/$h/*" >/dev/null; then
    TMPDIR="$dir/tmp" "$bin" "${args[@]}" "$FUZZ/regressions/$h"/* >"$dir/regressions.log" 2>&1 ||
      rc=$?
    if ((rc != 0)); then
      echo "regressions $rc" >"$dir/result"
      return
    fi
  fi
  TMPDIR="$dir/tmp" "$bin" "${args[@]}" -max_total_time="$seconds" "$dir/corpus" \
    >"$dir/log" 2>&1 || rc=$?
  local execs
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)"
  longest="$(sed -n 's/.* L: \([0-9]*\)\/.*/\1/p' "$dir/log" | sort -n | tail -n 1)"
  echo "${execs:-0} $rc ${longest:-0}" >"$dir/result"
}

pids=()
# shellcheck disable=SC2317 # called from the trap
stop() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  exit 130
}
trap stop INT TERM

say "running ${harnesses[*]} for ${seconds}s each, $jobs at a time, in $scratch"
for h in "${harnesses[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  run_one "$h" &
  pids+=($!)
done
wait || true

failed=0
for h in "${harnesses[@]}"; do
  read -r execs rc longest <"$scratch/$h/result" || { execs="?"; rc=1; }
  if [[ "$execs" == regressions ]]; then
    printf '%-14s regression inputs fail (exit %s), see %s\n' "$h" "$rc" "$scratch/$h/regressions.log"
    failed=1
    continue
  fi
  if ((rc != 0)); then
    printf '%-14s %12s executions  FAILED (exit %s)\n' "$h" "$execs" "$rc"
    for f in "$scratch/$h"/crash-* "$scratch/$h"/leak-* "$scratch/$h"/timeout-* \
      "$scratch/$h"/oom-*; do
      [[ -e "$f" ]] && printf '               input: %s\n' "$f"
    done
    printf '               log:   %s\n' "$scratch/$h/log"
    failed=1
  else
    printf '%-14s %12s executions  ok  (longest new input %s bytes)\n' "$h" "$execs" "$longest"
  fi
done
if ((failed)); then
  say "failures kept in $scratch"
  exit 1
fi
rm -rf "$scratch"
