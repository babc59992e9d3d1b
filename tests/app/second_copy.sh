#!/usr/bin/env bash
# The real program, twice, inside a computer namespace of its own: the first
# copy starts and logs "app.open"; a second copy started with the same lock
# folder is refused and ends with exit code 0 without starting up.
# Exit 77 when namespaces cannot be made here.
set -euo pipefail
source "${PELLORA_SOURCE_DIR:?}/tests/net/netns.sh"
netns_program_computer 10.231.0.1/24
tmp=$NETNS_TMP
fail() { netns_program_fail "$@"; }

netns_program_start "the first copy"
first=$NETNS_LAST_PID
kill -0 "$first" 2>/dev/null || fail "the first copy ended"

set +e
netns_exec pc timeout 120 "$NETNS_PROGRAM" >"$tmp/second.out" 2>&1
code=$?
set -e
[[ $code == 0 ]] || fail "the second copy ended with $code"
opens=$(grep -c ' app.open$' "$tmp/app/log.txt")
[[ $opens == 1 ]] || fail "the second copy started up ($opens app.open lines)"
kill -0 "$first" 2>/dev/null || fail "the first copy ended with the second"
[[ $(find "$tmp/app" -maxdepth 1 -name 'malvor_backup.db*' | wc -l) -ge 1 ]] || fail "no database from the first copy"
echo "PASS"
