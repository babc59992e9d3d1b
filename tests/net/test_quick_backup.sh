#!/usr/bin/env bash
# Quick backups into a real share. A device namespace runs Samba's smbd
# (guest share NAS_Public, state folders of its own) and the test device that
# answers discovery; the quick backup tests run in the computer namespace and
# mount the share themselves with the program's default mount command
# (rclone's SMB client through FUSE). Each `ip netns exec` has a mount
# namespace of its own, so the results are checked on the server's folder.
# In the middle of a run the server is also stopped (SIGSTOP), stopped while
# the program gets SIGTERM (after which the program must end while the
# server stays stopped), and killed (SIGKILL). The server has an account
# named like the user the tests run as, as a device may: the default mount
# still logs in as a guest. Every case runs, also after one that failed;
# the failed ones are named at the end.
# Exit 0 passed, 77 skipped, anything else failed.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/netns.sh"
source "$here/share_server.sh"
share_server_require
program=$share_server_program
device=$share_server_device

netns_tmpdir
tmp=$NETNS_TMP

end_rclone() { share_server_end_rclone; }
stop_smbd() { share_server_kill; }
start_smbd() { share_server_start "$tmp/smb.conf" 10.77.4.10; }
signal_smbd() { share_server_signal "$1"; }
cleanup_all() { end_rclone; stop_smbd; netns_cleanup; }
trap cleanup_all EXIT

netns_computer pc 10.77.4.1/24
netns_device dev 10.77.4.10/24

netns_smb_conf "$tmp"
# An account named like the computer's user (its password is not the
# mount's to know): a login as that user is refused, a guest's is not.
command -v smbpasswd >/dev/null || netns_skip "smbpasswd (samba) is not installed"
account_password="pel-$$-account"
printf '%s\n%s\n' "$account_password" "$account_password" | smbpasswd -c "$tmp/smb.conf" -s -a "$(id -un)" > /dev/null
start_smbd

cat > "$tmp/dev.ini" <<'INI'
[device]
model = R7315
host = NAS-QB
mac = 02-00-00-77-04-10
ip = 10.77.4.10
netmask = 255.255.255.0
lan = eth0
firmware = 2.1.0
INI
netns_start_devices "$device" dev

# Runs one case; a failure is noted and the script goes on (case_ok says
# whether it passed).
run_inner() {  # FILTER [ENV=VALUE...]
    local filter=$1
    shift
    local rc=0
    case_ok=0
    netns_inner pc "$program" "$filter" \
        PELLORA_NET_DEVICE=10.77.4.10 PELLORA_NET_DEVICE_MAC=02-00-00-77-04-10 PELLORA_NET_SHARE_DIR="$tmp/share" \
        "$@" || rc=$?
    if netns_case_passed "$filter" "$rc" "$tmp/smbd.log"; then case_ok=1; fi
    end_rclone
}

# Files arrive whole, through the default device and through the
# destination window's OK.
run_inner 'NetQuick.QuickBackupToTheDefaultDeviceArrivesWholeOnTheServer'
rm -rf "${tmp:?}/share/"*
run_inner 'NetQuick.HandedOverRunFinishesThroughTheDestinationWindow'
rm -rf "${tmp:?}/share/"*

# The share writer: the runs above went through it when its helper is
# built; here that it did (nothing written through the mount), a file
# replaced, helpers that stop answering, and the mount again without it.
helper="${PELLORA_BINARY_DIR:-.}/bin/pellora-smbwriter"
if [[ -x $helper ]]; then
    run_inner 'NetQuick.QuickBackupIsWrittenByTheShareWriterAndReplacesWhole'
    rm -rf "${tmp:?}/share/"*
    run_inner 'NetQuick.ASingleFileTaskIsWrittenByTheShareWriter'
    rm -rf "${tmp:?}/share/"*
    run_inner 'NetQuick.EveryNameHasOneNameOnTheShareWhicheverWayItGoes'
    rm -rf "${tmp:?}/share/"*
    run_inner 'NetQuick.NamesTooLongForTheShareFailWith36InEveryRun'
    rm -rf "${tmp:?}/share/"*
    run_inner 'NetQuick.AFolderWhereTheShareHoldsAFileFailsItsTreeWithItsCause'
    rm -rf "${tmp:?}/share/"*
    run_inner 'NetQuick.IncrementalRunsCompareTheServersNamesAndCopyNothingAgain'
    rm -rf "${tmp:?}/share/"*
    run_inner 'NetQuick.NamesThatMeetOnTheShareFollowTheServersAnswer'
    rm -rf "${tmp:?}/share/"*
    run_inner 'NetQuick.FoldersThatMeetOnTheShareLoseNoFile'
    rm -rf "${tmp:?}/share/"*
    # The same on shares that treat names otherwise: case-sensitive, and
    # without 8.3 names.
    for names in case-sensitive no-mangling; do
        stop_smbd
        netns_smb_conf "$tmp" "$names"
        start_smbd
        run_inner 'NetQuick.NamesThatMeetOnTheShareFollowTheServersAnswer' PELLORA_NET_SMB_NAMES="$names"
        rm -rf "${tmp:?}/share/"*
        run_inner 'NetQuick.FoldersThatMeetOnTheShareLoseNoFile' PELLORA_NET_SMB_NAMES="$names"
        rm -rf "${tmp:?}/share/"*
    done
    stop_smbd
    netns_smb_conf "$tmp"
    start_smbd
    run_inner 'NetQuick.StoppedShareWriterHelpersAreKilledAndTheirFilesFailWith110'
    rm -rf "${tmp:?}/share/"*
    run_inner 'NetQuick.HelpersKilledWithFilesInFlightLeaveEachFileWholeOrAbsent'
    rm -rf "${tmp:?}/share/"*
else
    echo "SKIP: the share writer's helper is not built (libsmbclient is missing): its cases are left out"
fi
run_inner 'NetQuick.WithoutTheShareWritersHelperTheRunCopiesThroughTheMount'
rm -rf "${tmp:?}/share/"*
# A quit while the share mounts: nothing stays mounted, no rclone runs on;
# a mount made before the quit stays.
run_inner 'NetQuick.AQuitWhileTheShareMountsLeavesNothingMounted'
run_inner 'NetQuick.AQuitAfterTheShareMountedKeepsTheMount'
# A login the server refuses (the account's name with a wrong password):
# nothing of the mount stays, neither the mount nor its rclone.
wrong_obscured=$(rclone obscure "pel-$$-wrong")
run_inner 'NetQuick.UnreachableShareWritesNothing' PELLORA_NET_UNREACHABLE=1 \
    PELLORA_NET_MOUNT_COMMAND="rclone mount2 :smb,host={ip},user=$(id -un),pass=$wrong_obscured:NAS_Public {mountpoint} --devname {share} --vfs-cache-mode off --dir-cache-time 1s --contimeout 5s --daemon --daemon-wait 10s"

# A mount that fails for real: this kernel has no cifs support in a namespace.
if command -v mount.cifs >/dev/null; then
    run_inner 'NetQuick.UnreachableShareWritesNothing' PELLORA_NET_UNREACHABLE=1 \
        PELLORA_NET_MOUNT_COMMAND='mount.cifs {share} {mountpoint} -o guest'
fi

smbd_stopped=0
cleanup_all() { [[ $smbd_stopped == 1 ]] && signal_smbd CONT; end_rclone; stop_smbd; netns_cleanup; }

# The server stops answering, then dies, in the middle of a run: when the
# inner test asks (fault.request appears), smbd is signalled and the test
# told so (fault.done). With restart, the killed server is started again 5 s
# later.
run_fault() {  # stop|kill|term|restart SIGNAL CASE
    rm -f "$tmp/fault.request" "$tmp/fault.done" "$tmp/fault.end"
    (
        netns_wait 180 test -e "$tmp/fault.request" -o -e "$tmp/fault.end" || exit 0
        [[ -e $tmp/fault.request ]] || exit 0
        signal_smbd "$2"
        touch "$tmp/fault.done"
        if [[ $1 == restart ]]; then
            sleep 5
            start_smbd
        fi
        # Once the test's checks are done the server resumes, or the mount
        # goes with rclone (after 90 s in any case: a test that hangs is then
        # freed, and fails instead of hanging). After a quit the program ends
        # while the server still hangs: it is resumed only once the program
        # ended, or after a minute.
        netns_wait 90 test -e "$tmp/fault.end" || true
        [[ $1 == term ]] && { netns_wait 60 test -e "$tmp/fault.exited" || true; }
        if [[ $2 == STOP ]]; then signal_smbd CONT; else end_rclone; fi
    ) &
    local watcher=$!
    [[ $2 == STOP ]] && smbd_stopped=1  # the cleanup resumes it either way
    rm -f "$tmp/fault.exited"
    run_inner "NetQuickFault.$3" PELLORA_NET_FAULT="$1" \
        PELLORA_NET_FAULT_REQUEST="$tmp/fault.request" PELLORA_NET_FAULT_DONE="$tmp/fault.done" \
        PELLORA_NET_FAULT_END="$tmp/fault.end"
    touch "$tmp/fault.exited"
    if [[ $1 == term && -e $tmp/fault.end ]]; then
        local after=$(( $(date +%s) - $(stat -c %Y "$tmp/fault.end") ))
        echo "term: the program ended ${after} s after its test, the server still stopped"
        (( after <= 30 )) || netns_case_failed "NetQuickFault.$3" "the program did not end while the share hung (${after} s)"
    fi
    wait "$watcher" 2>/dev/null || true
    if [[ $case_ok == 1 ]] && ! grep -q "^\\[       OK \\] NetQuickFault\\.$3" "$tmp/inner.out"; then
        netns_case_failed "NetQuickFault.$3" "the fault case was skipped"
    fi
    rm -rf "${tmp:?}/share/"*
}
run_fault stop STOP ShareThatStopsAnsweringMidRun
signal_smbd CONT
smbd_stopped=0
# The same, with folders still to come when the server stops.
run_fault stop STOP ShareLostBeforeTheLastFoldersCountsEveryFile
signal_smbd CONT
smbd_stopped=0
# A signal to the program while the server is stopped.
run_fault term STOP SigtermWhileTheShareHangsEndsTheProgramInOrder
signal_smbd CONT
smbd_stopped=0
# The same while the walk makes a folder through the mount of the stopped
# server: the program ends as a process all the same.
run_fault term STOP SigtermWhileAFolderIsMadeOnTheHungShareEndsTheProgram
signal_smbd CONT
smbd_stopped=0
# A task queued into a folder the mount never listed while the server is
# stopped: the queue's look waits on the share, not on the mount.
run_fault term STOP SigtermWhileATaskIntoAnUnlistedFolderWaitsOnTheStoppedShare
signal_smbd CONT
smbd_stopped=0
run_fault kill KILL ShareThatStopsAnsweringMidRun
stop_smbd
# Killed with folders still to come: a server started anew for it.
start_smbd
run_fault kill KILL ShareLostBeforeTheLastFoldersCountsEveryFile
stop_smbd
# Killed in the middle of a run and started again 5 s later: the run goes on.
start_smbd
run_fault restart KILL ServerKilledAndStartedAgainLetsTheRunGoOn
stop_smbd

# With the server stopped the share mounts (rclone connects lazily) but
# cannot be listed.
stop_smbd
run_inner 'NetQuick.UnreachableShareWritesNothing' PELLORA_NET_UNREACHABLE=1

grep -q 'recv discovery NAS-QB' "$tmp/dev.log" || netns_case_failed "discovery" "the test device heard no scan"
netns_cases_done "quick backups into a real share"
