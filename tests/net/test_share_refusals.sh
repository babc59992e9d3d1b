#!/usr/bin/env bash
# Quick backups into a real share that refuses the program something: a
# mount command whose rclone leaves the command's process group (a quit
# while it mounts must still end it), and a share whose folders become
# read-only in the middle of a run of some 3,000 files (every file counted,
# the refused folders in rows of their own). A device namespace runs
# Samba's smbd and the test device; the cases run in the computer
# namespace (as in test_quick_backup.sh) and their results are checked on
# the server's folder. Every case runs, also after one that failed; the
# failed ones are named at the end.
# Exit 0 passed, 77 skipped, anything else failed.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/netns.sh"
source "$here/share_server.sh"
share_server_require
command -v setsid >/dev/null || netns_skip "setsid (util-linux) is missing"

netns_tmpdir
tmp=$NETNS_TMP

start_smbd() { share_server_start "$tmp/smb.conf" 10.77.9.10; }
cleanup_all() { share_server_end_rclone; share_server_kill; netns_cleanup; }
trap cleanup_all EXIT

share_server_quick 10.77.9 02-00-00-77-09-10
run_inner() { share_server_inner "NetQuick.$1" "${@:2}"; }  # CASE [ENV=VALUE...]

# A quit while the share mounts, with the mount command a user writes to
# keep rclone in a session of its own: its rclone is out of reach of the
# command's process group, and must end with the program all the same.
run_inner AQuitWhileTheShareMountsLeavesNothingMounted PELLORA_NET_MOUNT_LEAVES_GROUP=1 \
    PELLORA_NET_MOUNT_COMMAND='setsid -w rclone mount2 :smb,host={ip},user=guest:NAS_Public {mountpoint} --devname {share} --vfs-cache-mode off --dir-cache-time 1s --contimeout 5s --daemon --daemon-wait 10s'

# The share's guest writes as itself (no forced user), so that folders made
# read-only on the server refuse it.
share_server_kill
sed -i '/^  force user = root$/d' "$tmp/smb.conf"
start_smbd
if [[ -x ${PELLORA_BINARY_DIR:-.}/bin/pellora-smbwriter ]]; then
    run_inner AShareThatRefusesWritingMidRunCountsEveryFile PELLORA_NET_REFUSE=1
fi
# The same through the mount alone.
run_inner AShareThatRefusesWritingMidRunCountsEveryFile PELLORA_NET_REFUSE=1 \
    PELLORA_SMBWRITER="$tmp/no-such-helper"
netns_cases_done "a share that refuses the program"
