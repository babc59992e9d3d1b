#!/usr/bin/env bash
# The copy into the device's share, measured the way a user meets it: Samba
# in a device namespace (set up as the quick backup tests do), the computer
# namespace mounting the share with the program's own mount command, and
# backup_bench timing the engine against cp -a into the same mount, rclone
# copy straight to the share, and smbclient when it is installed. Prints
# min and median of each; run by hand (root, for the namespaces):
#
#   bench/share_bench.sh BUILD_DIR [work folder]
# Environment as backup_bench (BENCH_FILES defaults to 5000 here,
# BENCH_REPEAT to 5, BENCH_BIG_MB to 1024); PELLORA_NET_MOUNT_COMMAND sets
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
ip netns exec "$(netns_ns dev)" setsid smbd -F --no-process-group -s "$tmp/smb.conf" --debug-stdout -d0 \
    > "$tmp/smbd.out" 2>&1 &
smbd_pid=$!
netns_wait 10 ip netns exec "$(netns_ns pc)" bash -c 'exec 3<>/dev/tcp/10.77.9.10/445' 2>/dev/null ||
    { echo "smbd did not start" >&2; cat "$tmp/smbd.out" >&2; exit 1; }

# One `ip netns exec`: the mount lives in its mount namespace.
extra=()
[[ -n ${PELLORA_NET_MOUNT_COMMAND:-} ]] && extra+=(BENCH_MOUNT_COMMAND="$PELLORA_NET_MOUNT_COMMAND")
ip netns exec "$(netns_ns pc)" env BENCH_SHARE_IP=10.77.9.10 BENCH_SHARE_MAC=02-00-00-77-09-10 \
    BENCH_FILES="${BENCH_FILES:-5000}" BENCH_REPEAT="${BENCH_REPEAT:-5}" BENCH_BIG_MB="${BENCH_BIG_MB:-1024}" \
    BENCH_ONLY_FULL="${BENCH_ONLY_FULL:-1}" BENCH_KEEP=1 "${extra[@]}" "$bench" "$work"
