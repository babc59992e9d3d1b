#!/usr/bin/env bash
# How long a server that stops answering takes to end a backup into its
# share: the program's run (through the share writer), smbclient and rclone
# copy, each stopped (SIGSTOP to every smbd) once a fifth of a tree of small
# files arrived, timed from the stop to the copy's end (share_stop_bench.cpp).
# Samba runs in a device namespace as in share_bench.sh; run by hand (root,
# for the namespaces):
#
#   bench/share_stop_bench.sh BUILD_DIR
#
# Environment as share_stop_bench (BENCH_FILES 2000, BENCH_REPEAT 3,
# BENCH_CAP_S 240). Real time throughout: each round of the program takes a
# stall bound (a minute) and more.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${1:?usage: share_stop_bench.sh BUILD_DIR}
build=$(cd "$build" && pwd)
source "$here/../tests/net/netns.sh"
source "$here/../tests/net/share_server.sh"
netns_require
command -v smbd >/dev/null || netns_skip "smbd (samba) is not installed"
command -v rclone >/dev/null || netns_skip "rclone is not installed"
bench="$build/bench/share_stop_bench"
[[ -x $bench ]] || { echo "build share_stop_bench first ($bench)" >&2; exit 1; }

netns_tmpdir
tmp=$NETNS_TMP
watcher=""
end_all() {
    [[ -n $watcher ]] && kill "$watcher" 2>/dev/null || true
    share_server_signal CONT
    local pid
    for pid in $(ip netns pids "$(netns_ns pc)" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
    share_server_kill
    netns_cleanup
}
trap end_all EXIT

netns_computer pc 10.77.11.1/24
netns_device dev 10.77.11.10/24
netns_smb_conf "$tmp"
share_server_start "$tmp/smb.conf" 10.77.11.10

# The bench asks: "stop" or "cont" in request, answered by done.
(
    while true; do
        if [[ -e $tmp/request ]]; then
            what=$(cat "$tmp/request")
            rm -f "$tmp/request"
            [[ $what == stop ]] && share_server_signal STOP
            [[ $what == cont ]] && share_server_signal CONT
            touch "$tmp/done"
        fi
        sleep 0.05
    done
) &
watcher=$!

ip netns exec "$(netns_ns pc)" env BENCH_SHARE_IP=10.77.11.10 BENCH_SHARE_MAC=02-00-00-77-11-10 \
    BENCH_SERVER_DIR="$tmp/share" BENCH_REQUEST="$tmp/request" BENCH_DONE="$tmp/done" \
    BENCH_FILES="${BENCH_FILES:-2000}" BENCH_REPEAT="${BENCH_REPEAT:-3}" BENCH_CAP_S="${BENCH_CAP_S:-240}" \
    "$bench"
