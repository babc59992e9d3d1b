#!/usr/bin/env bash
# A user's tree through quick backups and incremental runs into a real
# share, checked on the server's folder after each run: Samba's smbd on its
# defaults in a device namespace, counting its requests (`smbd profiling
# level = count`), the test device answering discovery; the cases run in
# the computer namespace. Then the link is cut while a file's earlier
# backup is aside: when the case asks, the script holds every rename the
# server makes a moment (strace's delay at the call's entry), so that the
# case can meet the moment an old file stands aside and its name is still
# free; then takes the server's link down and kills it, and brings both
# back when asked (the case writes the word into
# $PELLORA_NET_SERVER_REQUEST; the script answers with it in
# $PELLORA_NET_SERVER_DONE).
# Exit 0 passed, 77 skipped, anything else failed.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/netns.sh"
source "$here/share_server.sh"
share_server_require
share_server_require_helper
command -v smbstatus >/dev/null || netns_skip "smbstatus (samba) is not installed"

netns_tmpdir
tmp=$NETNS_TMP
addr=10.77.16.10
serving=""
tracer=""
end_tracer() {
    [[ -n $tracer ]] || return 0
    kill "$tracer" 2>/dev/null || true
    wait "$tracer" 2>/dev/null || true
    tracer=""
}
cleanup_all() {
    touch "$tmp/requests.end"
    [[ -n $serving ]] && wait "$serving" 2>/dev/null || true
    end_tracer
    share_server_end_rclone
    share_server_kill
    netns_cleanup
}
trap cleanup_all EXIT
share_server_quick 10.77.16 02-00-00-77-16-10
share_server_counting
share_server_inner NetShareTrial.AUsersTreeThroughQuickAndIncrementalRunsStaysWholeAndSaid \
    PELLORA_NET_SMB_CONF="$tmp/smb.conf"

# traced -p PID...: every process named is traced.
traced() {
    local pid
    while (($#)); do
        pid=$2
        shift 2
        grep -q '^TracerPid:[[:space:]]*[1-9]' "/proc/$pid/status" 2>/dev/null || return 1
    done
}

# The server as the running case asks for it, until the script ends.
serve_requests() {
    local what pid pids
    while [[ ! -e $tmp/requests.end ]]; do
        if [[ -e $tmp/server.request ]]; then
            what=$(cat "$tmp/server.request")
            rm -f "$tmp/server.request"
            case $what in
            hold-renames)
                # Every smbd process now and every one it starts: each
                # rename waits 2 s before the server makes it.
                pids=()
                for pid in $(ip netns pids "$(netns_ns dev)"); do
                    [[ $(cat "/proc/$pid/comm" 2>/dev/null) == smbd* ]] && pids+=(-p "$pid")
                done
                strace -f -qq -o /dev/null -e trace=rename,renameat,renameat2 \
                    -e inject=rename,renameat,renameat2:delay_enter=2000000 "${pids[@]}" &
                tracer=$!
                netns_wait 30 traced "${pids[@]}" || echo "FAIL: the server's processes were not traced" >&2
                ;;
            cut)
                ip -n "$(netns_ns dev)" link set eth0 down
                share_server_kill
                end_tracer
                ;;
            stop) share_server_signal STOP ;;
            cont)
                share_server_signal CONT
                end_tracer
                ;;
            restart)
                share_server_kill
                end_tracer
                share_server_start "$tmp/smb.conf" $addr
                ;;
            mend)
                ip -n "$(netns_ns dev)" link set eth0 up
                ip -n "$(netns_ns dev)" route replace default dev eth0
                share_server_start "$tmp/smb.conf" $addr
                ;;
            esac
            echo "$what" > "$tmp/server.done.new"
            mv "$tmp/server.done.new" "$tmp/server.done"
        fi
        sleep 0.05
    done
    end_tracer
}
# Runs one case with the server served as it asks; whatever the case
# left, the server runs and answers afterwards.
aside_case() {  # CASE
    rm -f "$tmp/requests.end" "$tmp/server.request" "$tmp/server.done"
    serve_requests &
    serving=$!
    share_server_inner "NetShareAside.$1" \
        PELLORA_NET_SERVER_REQUEST="$tmp/server.request" PELLORA_NET_SERVER_DONE="$tmp/server.done"
    touch "$tmp/requests.end"
    wait "$serving" 2>/dev/null || true
    serving=""
    share_server_signal CONT
    ip -n "$(netns_ns dev)" link set eth0 up
    ip -n "$(netns_ns dev)" route replace default dev eth0
    if ! ip netns exec "$(netns_ns pc)" bash -c "exec 3<>/dev/tcp/$addr/445" 2>/dev/null; then
        share_server_kill
        share_server_start "$tmp/smb.conf" $addr
    fi
}
if command -v strace >/dev/null; then
    aside_case ALinkCutWhileAFileIsAsideLosesNoBackup
    aside_case AServerRestartedWhileAFileIsAsideLetsTheRunGoOn
    aside_case SigtermWhileTheShareHangsWithAFileAsideEndsAtOnce
else
    echo "SKIP: strace is not installed: the cases cut while a file is aside are left out"
fi
netns_cases_done "a user's tree through runs into the share"
