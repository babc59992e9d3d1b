#!/usr/bin/env bash
# What a run's files cost the device's server: Samba's smbd in a device
# namespace on its defaults, counting every request (`smbd profiling level =
# count`), the test device answering discovery; quick backups and an
# incremental task run in the computer namespace, and the case reads the
# server's counters before and after each run (smbstatus -P).
# Exit 0 passed, 77 skipped, anything else failed.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/netns.sh"
source "$here/share_server.sh"
share_server_require
share_server_require_helper
command -v smbstatus >/dev/null || netns_skip "smbstatus (samba) is not installed"

netns_tmpdir
trap 'share_server_end_rclone; share_server_kill; netns_cleanup' EXIT
share_server_quick 10.77.14 02-00-00-77-14-10
share_server_counting
share_server_inner NetShareRequests.AFullRunsFilesCostNoMoreThanTheListingLeavesToAsk \
    PELLORA_NET_SMB_CONF="$NETNS_TMP/smb.conf"
netns_cases_done "the requests of a run's files"
