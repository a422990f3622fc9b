#!/usr/bin/env bash
# The systemd unit in deploy/ passes `systemd-analyze verify` without a word: no unknown key,
# no bad value. The unit names the binary where a deployment puts it, so a copy names the one
# just built instead (verify checks that the command exists).
#   tests/deploy/systemd.sh UNIT BINARY
set -euo pipefail
unit="$1" binary="$2"
command -v systemd-analyze >/dev/null || {
  echo "systemd-analyze is missing: run scripts/deps" >&2
  exit 1
}
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
grep -q '^ExecStart=/opt/quillon/quillon$' "$unit" || {
  echo "$unit: no ExecStart=/opt/quillon/quillon" >&2
  exit 1
}
sed "s|^ExecStart=/opt/quillon/quillon\$|ExecStart=$binary|" "$unit" >"$dir/quillon.service"
rc=0
out="$(systemd-analyze verify --man=no "$dir/quillon.service" 2>&1)" || rc=$?
if ((rc != 0)) || [[ -n "$out" ]]; then
  printf '%s\n' "$out" >&2
  echo "systemd-analyze verify: status $rc" >&2
  exit 1
fi
echo "ok: $unit"
