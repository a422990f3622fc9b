#!/usr/bin/env bash
# Builds the probe with the hardening settings in Release and checks the executable:
#   tests/hardening/check.sh BUILD_DIR
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$1"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" >/dev/null
bin="$build/probe"

failed=0
check() { # what command-output pattern
  if grep -Eq "$3" <<<"$2"; then
    echo "ok: $1"
  else
    echo "MISSING: $1"
    failed=1
  fi
}
check "position-independent executable" "$(readelf -h "$bin")" 'Type: +DYN'
check "read-only relocations" "$(readelf -lW "$bin")" 'GNU_RELRO'
check "relocations bound at start" "$(readelf -dW "$bin")" 'BIND_NOW|FLAGS_1.*NOW'
check "stack protector" "$(readelf --dyn-syms -W "$bin")" '__stack_chk_fail'
check "checked libc calls" "$(readelf --dyn-syms -W "$bin")" '__memcpy_chk'
# The linker drops the IBT property note unless every object carries it (Debian's start files do
# not), so the mark at the entry of our own function is what shows.
check "control-flow protection" \
  "$(objdump -d --no-show-raw-insn --disassemble=main "$bin" | grep -A1 '<main>:')" 'endbr64'
exit "$failed"
