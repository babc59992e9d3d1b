#!/usr/bin/env bash
# The names quick backups and incremental tasks take on a real share,
# decided from what the share holds: twins in folders whose names meet, and
# a user's own names of 8.3 form, on Samba's defaults and (the twins) on a
# share that keeps letter cases apart. A device namespace runs Samba's smbd
# and the test device; the cases run in the computer namespace (as in
# test_quick_backup.sh) and their results are checked on the server's
# folder.
# Exit 0 passed, 77 skipped, anything else failed.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/netns.sh"
source "$here/share_server.sh"
share_server_require
program=$share_server_program
device=$share_server_device
[[ -x ${PELLORA_BINARY_DIR:-.}/bin/pellora-smbwriter ]] ||
    netns_skip "the share writer's helper is not built (libsmbclient is missing)"

netns_tmpdir
tmp=$NETNS_TMP

start_smbd() { share_server_start "$tmp/smb.conf" 10.77.12.10; }
cleanup_all() { share_server_end_rclone; share_server_kill; netns_cleanup; }
trap cleanup_all EXIT

netns_computer pc 10.77.12.1/24
netns_device dev 10.77.12.10/24
netns_smb_conf "$tmp"
start_smbd

cat > "$tmp/dev.ini" <<'INI'
[device]
model = R7315
host = NAS-QB
mac = 02-00-00-77-12-10
ip = 10.77.12.10
netmask = 255.255.255.0
lan = eth0
firmware = 2.1.0
INI
netns_start_devices "$device" dev

run_inner() {  # CASE [ENV=VALUE...]
    local filter=NetShareNaming.$1
    shift
    local rc=0
    netns_inner pc "$program" "$filter" \
        PELLORA_NET_DEVICE=10.77.12.10 PELLORA_NET_DEVICE_MAC=02-00-00-77-12-10 PELLORA_NET_SHARE_DIR="$tmp/share" \
        "$@" || rc=$?
    grep -v 'does not support raise' "$tmp/inner.out"
    [[ $rc == 0 ]] || { echo "FAIL: $filter ($rc)" >&2; cat "$tmp/smbd.log" >&2 2>/dev/null || true; exit 1; }
    grep -q "^\[       OK \] $filter" "$tmp/inner.out" || { echo "FAIL: $filter did not run" >&2; exit 1; }
    share_server_end_rclone
    rm -rf "${tmp:?}/share/"*
}

cases=${PELLORA_NET_NAMING_CASES:-TwinsInFoldersThatMeetNeverTakeEachOthersBackup AUsersOwn83NamesAreUpdatedByEveryRun}
for c in $cases; do run_inner "$c"; done
# Twins on a share that keeps letter cases apart: both of each pair arrive.
if [[ " $cases " == *" TwinsInFoldersThatMeetNeverTakeEachOthersBackup "* ]]; then
    share_server_kill
    netns_smb_conf "$tmp" case-sensitive
    start_smbd
    run_inner TwinsInFoldersThatMeetNeverTakeEachOthersBackup PELLORA_NET_SMB_NAMES=case-sensitive
fi
echo "the share's names: passed"
