#!/usr/bin/env bash
# The real program ended by SIGTERM, SIGINT and SIGHUP, inside a computer
# namespace of its own: each signal ends it with exit code 0, "App.close" as
# the last line of log.txt and its locks free for the next copy.
# Exit 77 when namespaces cannot be made here.
set -euo pipefail
source "${PELLORA_SOURCE_DIR:?}/tests/net/netns.sh"
netns_program_computer 10.232.0.1/24
tmp=$NETNS_TMP
fail() { netns_program_fail "$@"; }

for sig in TERM INT HUP; do
    : >"$tmp/app/log.txt"
    netns_program_start "SIG$sig: the program"
    pid=$NETNS_LAST_PID
    kill -s "$sig" "$pid"
    set +e
    for _ in $(seq 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    wait "$pid"
    code=$?
    set -e
    [[ $code == 0 ]] || fail "SIG$sig: the program ended with $code"
    last=$(tail -n 1 "$tmp/app/log.txt")
    [[ $last == *" App.close" ]] || fail "SIG$sig: the last log line is '$last'"
    for name in Pellora Malvor_Wizard; do
        flock -n "$tmp/locks/$name.lock" true || fail "SIG$sig: $name is still locked"
    done
done
echo "PASS"
