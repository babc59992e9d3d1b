#!/usr/bin/env bash
# The queue's look at a destination on the device's share, and runs into a
# share that is not what the share writer's helpers expect. A device
# namespace runs Samba's smbd and the test device that answers discovery;
# the cases run in the computer namespace and mount the share with the
# program's mount command (rclone's SMB client through FUSE). While a case
# runs, it has this script stop, resume, kill, start or restart the server
# (it writes the word into $PELLORA_NET_SERVER_REQUEST; the script answers
# with the same word in $PELLORA_NET_SERVER_DONE once it is done). Then the
# share needs a password (`guest ok = no`, a user made with smbpasswd), and
# the mount carries it (the program gives it to the mount command in its
# environment, never on its command line), then a wrong one.
# Exit 0 passed, 77 skipped, anything else failed.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/netns.sh"
source "$here/share_server.sh"
share_server_require
program=$share_server_program
device=$share_server_device
command -v smbpasswd >/dev/null || netns_skip "smbpasswd (samba) is not installed"
share_server_require_helper

netns_tmpdir
tmp=$NETNS_TMP
addr=10.77.6.10

serving=""
cleanup_all() {
    touch "$tmp/requests.end"
    [[ -n $serving ]] && wait "$serving" 2>/dev/null || true
    share_server_signal CONT
    share_server_end_rclone
    share_server_kill
    netns_cleanup
}
trap cleanup_all EXIT

netns_computer pc 10.77.6.1/24
netns_device dev $addr/24
netns_smb_conf "$tmp"
share_server_start "$tmp/smb.conf" $addr

cat > "$tmp/dev.ini" <<INI
[device]
model = R7315
host = NAS-LOOK
mac = 02-00-00-77-06-10
ip = $addr
netmask = 255.255.255.0
lan = eth0
firmware = 2.1.0
INI
netns_start_devices "$device" dev

# The server as the running case asks for it, until the script ends.
serve_requests() {
    local what
    while [[ ! -e $tmp/requests.end ]]; do
        if [[ -e $tmp/server.request ]]; then
            what=$(cat "$tmp/server.request")
            rm -f "$tmp/server.request"
            case $what in
            stop) share_server_signal STOP ;;
            cont) share_server_signal CONT ;;
            kill) share_server_kill ;;
            start) share_server_start "$tmp/smb.conf" $addr ;;
            restart) share_server_kill; share_server_start "$tmp/smb.conf" $addr ;;
            esac
            echo "$what" > "$tmp/server.done.new"
            mv "$tmp/server.done.new" "$tmp/server.done"
        fi
        sleep 0.05
    done
}
serve_requests &
serving=$!

run_case() {  # CASE [ENV=VALUE...]
    local name=$1
    shift
    local rc=0
    rm -f "$tmp/server.request" "$tmp/server.done"
    netns_inner pc "$program" "$name" \
        PELLORA_NET_DEVICE=$addr PELLORA_NET_DEVICE_MAC=02-00-00-77-06-10 PELLORA_NET_SHARE_DIR="$tmp/share" \
        PELLORA_NET_SERVER_REQUEST="$tmp/server.request" PELLORA_NET_SERVER_DONE="$tmp/server.done" "$@" || rc=$?
    netns_case_passed "$name" "$rc" "$tmp/smbd.log" || true
    # Whatever the case left: the server running and answering, no mount.
    share_server_signal CONT
    if ! ip netns exec "$(netns_ns pc)" bash -c "exec 3<>/dev/tcp/$addr/445" 2>/dev/null; then
        share_server_kill
        share_server_start "$tmp/smb.conf" $addr
    fi
    share_server_end_rclone
    rm -rf "${tmp:?}/share/"*
}

run_case 'NetShareLook.AServerGoneAtTheLookGivesItsCauseNeverNotFound'
run_case 'NetShareLook.ARunThatCannotReachTheServerFailsEveryFileWithTheCause'
run_case 'NetShareLook.AServerRestartingWhileTheQueueLooksIsNeverTakenForAMissingFolder'
run_case 'NetShareLook.AFileWhereTheDestinationFolderShouldBeIsNotFound'
run_case 'NetShareLook.AnIncrementalSingleFileTaskIntoASubfolderCopiesItsFileOnce'
run_case 'NetShareLook.TheSinceTimeMovesPastFilesThatFailInEveryRun'
run_case 'NetShareLook.AQuickBackupKeptForTheNextStartMountsTheShareAgain'

# The share needs a password: guests are refused, and a user of the
# server's own (smbpasswd, in the server's private folder) may write.
share_server_kill
sed -e 's/^  guest ok = yes$/  guest ok = no/' -e '/^  guest only = yes$/d' "$tmp/smb.conf" > "$tmp/smb-password.conf"
grep -q 'guest ok = no' "$tmp/smb-password.conf" || { echo "FAIL: the password share's configuration" >&2; exit 1; }
secret="pel-$$-secret"
printf '%s\n%s\n' "$secret" "$secret" | smbpasswd -c "$tmp/smb-password.conf" -s -a root > /dev/null
share_server_start "$tmp/smb-password.conf" $addr
obscured=$(rclone obscure "$secret")
mount_command="rclone mount2 :smb,host={ip},user=root,pass=$obscured:NAS_Public {mountpoint} --devname {share}"
mount_command+=" --vfs-cache-mode off --dir-cache-time 1s --contimeout 5s --daemon --daemon-wait 10s"
run_case 'NetShareLook.AShareThatNeedsAPasswordIsBackedUpThroughTheMount' \
    PELLORA_NET_MOUNT_COMMAND="$mount_command" PELLORA_NET_SECRETS="$secret $obscured"
# A password the share refuses.
wrong="pel-$$-wrong"
wrong_obscured=$(rclone obscure "$wrong")
wrong_command=${mount_command//$obscured/$wrong_obscured}
run_case 'NetShareLook.AWrongPasswordIsSaidAsARefusedLogin' \
    PELLORA_NET_WRONG_MOUNT_COMMAND="$wrong_command" PELLORA_NET_SECRETS="$wrong $wrong_obscured"

grep -q 'recv discovery NAS-LOOK' "$tmp/dev.log" || netns_case_failed "discovery" "the test device heard no scan"
netns_cases_done "the look at the share and runs into it"
