#!/usr/bin/env bash
# Slowly trickled sign-ins: COUNT connections each sending POST /api/auth/login with the length
# of a small JSON body declared and the body a byte a second, while a legitimate client reads,
# signs in and uploads (see bench/attack.sh).
#
#   bench/slow_bodies.sh [COUNT] [HOLD_SECS] [READ_SECS]    defaults 3000, 30, 10
set -euo pipefail
COUNT="${1:-3000}"
HOLD="${2:-30}"
READ_SECS="${3:-10}"
# shellcheck source=bench/attack.sh
source "$(dirname "${BASH_SOURCE[0]}")/attack.sh"
attack_run trickle "$COUNT" "$HOLD" "$READ_SECS"
