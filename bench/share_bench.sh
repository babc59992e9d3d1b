#!/usr/bin/env bash
# The copy into the device's share, measured the way a user meets it: Samba
# in a device namespace (set up as the quick backup tests do), the computer
# namespace mounting the share with the program's own mount command, and
# backup_bench timing the engine against cp -a into the same mount, rclone
# copy straight to the share, smbclient when it is installed, and the share
# writer (its pool of SMB helpers, no mount) when it is built. Prints min and
# median of each; run by hand (root, for the namespaces):
#
#   bench/share_bench.sh BUILD_DIR [work folder]
# Everything runs twice: straight to the share, and through a TCP proxy in
# the device namespace that holds every byte BENCH_DELAY_US (1000) in each
# direction, 2 ms more round trip (this kernel has no netem).
# BENCH_DELAYED=0 leaves out the delayed run, =only runs it alone.
# Environment as backup_bench (BENCH_FILES defaults to 5000 here,
# BENCH_REPEAT to 5, BENCH_BIG_MB to 1024; BENCH_SKIP_RCLONE=1 leaves out
# rclone copy, BENCH_SKIP_CP=1 cp -a
# through the mount); PELLORA_NET_MOUNT_COMMAND sets
# another mount command (the setting's form) to compare.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${1:?usage: share_bench.sh BUILD_DIR [work folder]}
build=$(cd "$build" && pwd)
source "$here/../tests/net/netns.sh"
netns_require
command -v smbd >/dev/null || netns_skip "smbd (samba) is not installed"
command -v rclone >/dev/null || netns_skip "rclone is not installed"
bench="$build/bench/backup_bench"
[[ -x $bench ]] || { echo "build backup_bench first ($bench)" >&2; exit 1; }

netns_tmpdir
tmp=$NETNS_TMP
work=${2:-$tmp/work}
mkdir -p "$work"
smbd_pid=""
end_all() {
    local pid ns
    ns=$(netns_ns pc)
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
    [[ -n $smbd_pid ]] && { kill "$smbd_pid" 2>/dev/null || true; wait "$smbd_pid" 2>/dev/null || true; }
    netns_cleanup
}
trap end_all EXIT

netns_computer pc 10.77.9.1/24
netns_device dev 10.77.9.10/24
netns_smb_conf "$tmp"
# smbd answers on the device's first address only: the second is the proxy's.
sed -i 's|^\[global\]$|[global]\n  interfaces = 10.77.9.10/24\n  bind interfaces only = yes|' "$tmp/smb.conf"
ip netns exec "$(netns_ns dev)" setsid smbd -F --no-process-group -s "$tmp/smb.conf" --debug-stdout -d0 \
    > "$tmp/smbd.out" 2>&1 &
smbd_pid=$!
netns_wait 10 ip netns exec "$(netns_ns pc)" bash -c 'exec 3<>/dev/tcp/10.77.9.10/445' 2>/dev/null ||
    { echo "smbd did not start" >&2; cat "$tmp/smbd.out" >&2; exit 1; }

# The delayed way to the same server: a second address of the device, where
# the proxy listens.
proxy="$build/bench/delay_proxy"
delayed=${BENCH_DELAYED:-1}
if [[ $delayed != 0 ]]; then
    [[ -x $proxy ]] || { echo "build delay_proxy first ($proxy)" >&2; exit 1; }
    ip -n "$(netns_ns dev)" addr add 10.77.9.11/24 dev eth0
    netns_bg dev "$proxy" 10.77.9.11 445 10.77.9.10 445 "${BENCH_DELAY_US:-1000}"
    netns_wait 10 ip netns exec "$(netns_ns pc)" bash -c 'exec 3<>/dev/tcp/10.77.9.11/445' 2>/dev/null ||
        { echo "the delaying proxy did not start" >&2; exit 1; }
fi

# One `ip netns exec`: the mount lives in its mount namespace.
extra=()
[[ -n ${PELLORA_NET_MOUNT_COMMAND:-} ]] && extra+=(BENCH_MOUNT_COMMAND="$PELLORA_NET_MOUNT_COMMAND")
run_bench() {  # SHARE_IP
    ip netns exec "$(netns_ns pc)" env BENCH_SHARE_IP="$1" BENCH_SHARE_MAC=02-00-00-77-09-10 \
        BENCH_FILES="${BENCH_FILES:-5000}" BENCH_REPEAT="${BENCH_REPEAT:-5}" BENCH_BIG_MB="${BENCH_BIG_MB:-1024}" \
        BENCH_ONLY_FULL="${BENCH_ONLY_FULL:-1}" BENCH_SKIP_CP="${BENCH_SKIP_CP:-}" BENCH_KEEP=1 "${extra[@]}" \
        "$bench" "$work"
}
if [[ $delayed != only ]]; then
    echo "=== straight to the share"
    run_bench 10.77.9.10
fi
if [[ $delayed != 0 ]]; then
    echo "=== with ${BENCH_DELAY_US:-1000} us more each way ($((2 * ${BENCH_DELAY_US:-1000})) us round trip)"
    run_bench 10.77.9.11
fi
