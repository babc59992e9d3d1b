#!/usr/bin/env bash
# The names quick backups and incremental tasks take on a real share,
# decided from what the share holds: twins in folders whose names meet, and
# a user's own names of 8.3 form, on Samba's defaults and (the twins) on a
# share that keeps letter cases apart. A device namespace runs Samba's smbd
# and the test device; the cases run in the computer namespace (as in
# test_quick_backup.sh) and their results are checked on the server's
# folder. PELLORA_NET_NAMING_CASES names the cases to run (all by default).
# Exit 0 passed, 77 skipped, anything else failed.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/netns.sh"
source "$here/share_server.sh"
share_server_require
share_server_require_helper

netns_tmpdir
trap 'share_server_end_rclone; share_server_kill; netns_cleanup' EXIT
share_server_quick 10.77.12 02-00-00-77-12-10

cases=${PELLORA_NET_NAMING_CASES:-TwinsInFoldersThatMeetNeverTakeEachOthersBackup AUsersOwn83NamesAreUpdatedByEveryRun NamesTheServerFoldsOntoListedOnesAreAskedNotTakenFromTheListing}
for c in $cases; do share_server_inner "NetShareNaming.$c"; done
# Twins on a share that keeps letter cases apart: both of each pair arrive.
if [[ " $cases " == *" TwinsInFoldersThatMeetNeverTakeEachOthersBackup "* ]]; then
    share_server_kill
    netns_smb_conf "$NETNS_TMP" case-sensitive
    share_server_start "$NETNS_TMP/smb.conf" 10.77.12.10
    share_server_inner NetShareNaming.TwinsInFoldersThatMeetNeverTakeEachOthersBackup PELLORA_NET_SMB_NAMES=case-sensitive
fi
netns_cases_done "the share's names"
