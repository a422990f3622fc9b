#!/usr/bin/env bash
# Idle keep-alive flood: COUNT connections from one client, each answered once and then held
# idle, while a legitimate client reads, signs in and uploads (see bench/attack.sh).
#
#   bench/idle_flood.sh [COUNT] [HOLD_SECS] [READ_SECS]     defaults 20000, 30, 10
#
# The attacker stops opening connections where its own descriptor limit ends; the service keeps
# its ceiling below its own limit and closes the connections idle the longest to make room.
set -euo pipefail
COUNT="${1:-20000}"
HOLD="${2:-30}"
READ_SECS="${3:-10}"
# shellcheck source=bench/attack.sh
source "$(dirname "${BASH_SOURCE[0]}")/attack.sh"
attack_run flood "$COUNT" "$HOLD" "$READ_SECS"
