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
netns_require
command -v smbd >/dev/null || netns_skip "smbd (samba) is not installed"
command -v rclone >/dev/null || netns_skip "rclone is not installed"
bench="$build/bench/share_stop_bench"
[[ -x $bench ]] || { echo "build share_stop_bench first ($bench)" >&2; exit 1; }

netns_tmpdir
tmp=$NETNS_TMP
smbd_pid=""
watcher=""
end_all() {
    [[ -n $watcher ]] && kill "$watcher" 2>/dev/null || true
    netns_signal_smbd dev CONT
    local pid
    for pid in $(ip netns pids "$(netns_ns pc)" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
    [[ -n $smbd_pid ]] && { kill "$smbd_pid" 2>/dev/null || true; wait "$smbd_pid" 2>/dev/null || true; }
    netns_cleanup
}
trap end_all EXIT

netns_computer pc 10.77.11.1/24
netns_device dev 10.77.11.10/24
netns_smb_conf "$tmp"
ip netns exec "$(netns_ns dev)" setsid smbd -F --no-process-group -s "$tmp/smb.conf" --debug-stdout -d0 \
    > "$tmp/smbd.out" 2>&1 &
smbd_pid=$!
netns_wait 10 ip netns exec "$(netns_ns pc)" bash -c 'exec 3<>/dev/tcp/10.77.11.10/445' 2>/dev/null ||
    { echo "smbd did not start" >&2; cat "$tmp/smbd.out" >&2; exit 1; }

# The bench asks: "stop" or "cont" in request, answered by done.
(
    while true; do
        if [[ -e $tmp/request ]]; then
            what=$(cat "$tmp/request")
            rm -f "$tmp/request"
            [[ $what == stop ]] && netns_signal_smbd dev STOP
            [[ $what == cont ]] && netns_signal_smbd dev CONT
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
