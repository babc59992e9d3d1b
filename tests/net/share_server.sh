# The device's share for the quick backup scripts: a sourced bash library
# (after netns.sh; the server's calls with netns_tmpdir done and a device
# namespace "dev").
#
#   share_server_require               # netns_require, the test program and device, smbd, smbclient,
#                                      # rclone, FUSE;
#                                      # sets share_server_program and share_server_device
#   share_server_require_helper        # skips the script unless the share writer's helper is built
#   share_server_start CONF ADDR       # smbd in the device namespace; fails the script unless it listens at ADDR
#   share_server_signal STOP|CONT|KILL # every smbd process of the device namespace
#   share_server_kill                  # every smbd process killed, and gone
#   share_server_end_rclone            # the rclone processes of the computer namespace "pc", ended
#   share_server_quick NET MAC         # a computer "pc" at NET.1 and a device "dev" at NET.10 serving
#                                      # NAS_Public on Samba's defaults ($NETNS_TMP/smb.conf), the test
#                                      # device answering discovery with MAC
#   share_server_counting              # that server started again counting its requests (`smbd profiling
#                                      # level = count`, read with smbstatus -P -s $NETNS_TMP/smb.conf)
#   share_server_inner FILTER [ENV=VALUE...]
#                                      # the test program's FILTER in "pc" against that device; a case that
#                                      # failed or did not run is noted (netns_cases_done); the share
#                                      # emptied afterwards
#
# share_server_pid is the pid of the last smbd started here ("" when none).

share_server_pid=""

share_server_require() {
    netns_require
    share_server_program="${PELLORA_BINARY_DIR:-.}/tests/test_quick"
    share_server_device="${PELLORA_BINARY_DIR:-.}/bin/pellora-testdevice"
    netns_need_programs "$share_server_program" "$share_server_device"
    command -v smbd >/dev/null || netns_skip "smbd (samba) is not installed"
    command -v rclone >/dev/null || netns_skip "rclone is not installed"
    command -v smbclient >/dev/null || netns_skip "smbclient (the server's 8.3 names) is not installed"
    [[ -e /dev/fuse ]] || netns_skip "there is no /dev/fuse"
    command -v fusermount3 >/dev/null || command -v fusermount >/dev/null || netns_skip "fuse3 is not installed"
}

share_server_require_helper() {
    [[ -x ${PELLORA_BINARY_DIR:-.}/bin/pellora-smbwriter ]] ||
        netns_skip "the share writer's helper is not built (libsmbclient is missing)"
}

share_server_start() {  # CONF ADDR
    local conf=$1 addr=$2
    # A session of its own: smbd signals its whole process group when it ends.
    ip netns exec "$(netns_ns dev)" setsid smbd -F --no-process-group -s "$conf" --debug-stdout -d0 \
        > "$NETNS_TMP/smbd.out" 2>&1 &
    share_server_pid=$!
    netns_wait 30 ip netns exec "$(netns_ns pc)" bash -c "exec 3<>/dev/tcp/$addr/445" 2>/dev/null ||
        { echo "FAIL: smbd did not start" >&2; cat "$NETNS_TMP/smbd.out" "$NETNS_TMP/smbd.log" >&2 || true; exit 1; }
}

# Signals every smbd process of the device namespace (the server and the
# processes it started for the connections). STOP and KILL go round again
# until every smbd process there is stopped or gone: the server may start a
# process for a new connection (a helper coming up) while a round runs, and
# that one would go on serving it.
share_server_signal() {  # SIGNAL
    local pid stat state round left
    for round in $(seq 200); do
        left=0
        for pid in $(ip netns pids "$(netns_ns dev)" 2>/dev/null); do
            [[ $(cat "/proc/$pid/comm" 2>/dev/null) == smbd* ]] || continue
            # A process that ended since it was listed is gone.
            stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
            state=${stat##*) }
            state=${state%% *}
            [[ -z $state || $state == Z || $state == X ]] && continue
            [[ $1 == STOP && ( $state == T || $state == t ) ]] && continue
            left=1
            kill "-$1" "$pid" 2>/dev/null || true
        done
        [[ $1 == STOP || $1 == KILL ]] || return 0
        [[ $left == 1 ]] || return 0
        sleep 0.05
    done
}

share_server_kill() {
    local pid left
    share_server_signal KILL
    if [[ -n $share_server_pid ]]; then wait "$share_server_pid" 2>/dev/null || true; fi
    share_server_pid=""
    for _ in $(seq 200); do
        left=0
        for pid in $(ip netns pids "$(netns_ns dev)" 2>/dev/null); do
            [[ $(cat "/proc/$pid/comm" 2>/dev/null) == smbd* ]] && left=1
        done
        [[ $left == 0 ]] && return 0
        sleep 0.05
    done
}

# Ends, by process id, the rclone processes of this run's computer namespace.
share_server_end_rclone() {
    local pid ns
    ns=$(netns_ns pc)
    for pid in $(ip netns pids "$ns" 2>/dev/null); do
        [[ $(cat "/proc/$pid/comm" 2>/dev/null) == rclone ]] && kill "$pid" 2>/dev/null || true
    done
    for _ in $(seq 50); do
        local left=0
        for pid in $(ip netns pids "$ns" 2>/dev/null); do
            [[ $(cat "/proc/$pid/comm" 2>/dev/null) == rclone ]] && left=1
        done
        [[ $left == 0 ]] && return 0
        sleep 0.1
    done
    for pid in $(ip netns pids "$ns" 2>/dev/null); do
        [[ $(cat "/proc/$pid/comm" 2>/dev/null) == rclone ]] && kill -9 "$pid" 2>/dev/null || true
    done
}

share_server_quick() {  # NET MAC
    share_server_net=$1
    share_server_mac=$2
    netns_computer pc "$1.1/24"
    netns_device dev "$1.10/24"
    netns_smb_conf "$NETNS_TMP"
    share_server_start "$NETNS_TMP/smb.conf" "$1.10"
    cat > "$NETNS_TMP/dev.ini" <<INI
[device]
model = R7315
host = NAS-QB
mac = $2
ip = $1.10
netmask = 255.255.255.0
lan = eth0
firmware = 2.1.0
INI
    netns_start_devices "$share_server_device" dev
}

share_server_counting() {
    share_server_kill
    sed -i 's|^\[global\]$|[global]\n  smbd profiling level = count|' "$NETNS_TMP/smb.conf"
    share_server_start "$NETNS_TMP/smb.conf" "$share_server_net.10"
}

share_server_inner() {  # FILTER [ENV=VALUE...]
    local filter=$1
    shift
    local rc=0
    netns_inner pc "$share_server_program" "$filter" \
        PELLORA_NET_DEVICE="$share_server_net.10" PELLORA_NET_DEVICE_MAC="$share_server_mac" \
        PELLORA_NET_SHARE_DIR="$NETNS_TMP/share" "$@" || rc=$?
    netns_case_passed "$filter" "$rc" "$NETNS_TMP/smbd.log" || true
    share_server_end_rclone
    rm -rf "${NETNS_TMP:?}/share/"*
}
