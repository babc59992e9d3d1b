#!/usr/bin/env bash
# The real program ended by SIGTERM, SIGINT and SIGHUP, inside a computer
# namespace of its own: each signal ends it with exit code 0, "App.close" as
# the last line of log.txt and its locks free for the next copy.
# Exit 77 when namespaces cannot be made here.
set -euo pipefail
src=${PELLORA_SOURCE_DIR:?}
bin=${PELLORA_BINARY_DIR:?}/bin/pellora
[[ -x $bin ]] || { echo "SKIPPED: $bin is missing" >&2; exit 77; }
source "$src/tests/net/netns.sh"
netns_require

tmp=$(mktemp -d)
cleanup_all() { netns_cleanup; rm -rf "$tmp"; }
trap cleanup_all EXIT
fail() { echo "FAIL: $*" >&2; [[ -f $tmp/app/log.txt ]] && cat "$tmp/app/log.txt" >&2; exit 1; }

netns_computer pc 10.232.0.1/24
mkdir -p "$tmp/app" "$tmp/locks"
export PELLORA_APP_DIR=$tmp/app PELLORA_LOCK_DIR=$tmp/locks QT_QPA_PLATFORM=offscreen

for sig in TERM INT HUP; do
    : >"$tmp/app/log.txt"
    netns_bg pc "$bin" minimize
    pid=$NETNS_LAST_PID
    netns_wait 30 grep -q ' app.open$' "$tmp/app/log.txt" || fail "SIG$sig: the program did not start"
    kill -s "$sig" "$pid"
    set +e
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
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
