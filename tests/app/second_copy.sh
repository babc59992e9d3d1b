#!/usr/bin/env bash
# The real program, twice, inside a computer namespace of its own: the first
# copy starts and logs "app.open"; a second copy started with the same lock
# folder is refused and ends with exit code 0 without starting up.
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

netns_computer pc 10.231.0.1/24
mkdir -p "$tmp/app" "$tmp/locks"
export PELLORA_APP_DIR=$tmp/app PELLORA_LOCK_DIR=$tmp/locks QT_QPA_PLATFORM=offscreen

netns_bg pc "$bin" minimize
first=$NETNS_LAST_PID
netns_wait 30 grep -q ' app.open$' "$tmp/app/log.txt" || fail "the first copy did not start"
kill -0 "$first" 2>/dev/null || fail "the first copy ended"

set +e
netns_exec pc timeout 30 "$bin" >"$tmp/second.out" 2>&1
code=$?
set -e
[[ $code == 0 ]] || fail "the second copy ended with $code"
opens=$(grep -c ' app.open$' "$tmp/app/log.txt")
[[ $opens == 1 ]] || fail "the second copy started up ($opens app.open lines)"
kill -0 "$first" 2>/dev/null || fail "the first copy ended with the second"
[[ $(find "$tmp/app" -maxdepth 1 -name 'malvor_backup.db*' | wc -l) -ge 1 ]] || fail "no database from the first copy"
echo "PASS"
