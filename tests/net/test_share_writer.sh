#!/usr/bin/env bash
# The share writer against a real share: Samba's smbd in a device namespace
# (guest share NAS_Public with named streams kept in extended attributes, as
# devices that serve Macs have it; state folders of its own), the share writer's
# cases run in the computer namespace with the built helper, and the
# results checked on the server's folder.
# Exit 0 passed, 77 skipped, anything else failed.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/netns.sh"

program="${PELLORA_BINARY_DIR:-.}/tests/test_sharewriter"
helper="${PELLORA_BINARY_DIR:-.}/bin/pellora-smbwriter"
[[ -x $program ]] || { echo "FAIL: no test program $program" >&2; exit 1; }
[[ -x $helper ]] || netns_skip "the helper is not built (libsmbclient is missing)"
command -v smbd >/dev/null || netns_skip "smbd (samba) is not installed"
modules=$(smbd -b | sed -n 's/^ *MODULESDIR: *//p')
[[ -e $modules/vfs/streams_xattr.so ]] || netns_skip "Samba's streams_xattr module (samba-vfs-modules) is not installed"
command -v smbclient >/dev/null || netns_skip "smbclient (the server's 8.3 names) is not installed"
netns_require
netns_python

netns_tmpdir
tmp=$NETNS_TMP
smbd_pid=""
stop_smbd() {
    [[ -n $smbd_pid ]] || return 0
    kill "$smbd_pid" 2>/dev/null || true
    wait "$smbd_pid" 2>/dev/null || true
    smbd_pid=""
}
trap 'stop_smbd; netns_cleanup' EXIT
# Starts smbd on the configuration CONF (WHAT names it in a failure) and
# waits until it takes connections. A session of its own: smbd signals its
# whole process group when it ends.
start_smbd() {  # CONF WHAT
    ip netns exec "$(netns_ns dev)" setsid smbd -F --no-process-group -s "$1" --debug-stdout -d0 \
        > "$tmp/smbd.out" 2>&1 &
    smbd_pid=$!
    netns_wait 30 ip netns exec "$(netns_ns pc)" bash -c 'exec 3<>/dev/tcp/10.77.6.10/445' 2>/dev/null ||
        { echo "FAIL: smbd did not start ($2)" >&2; cat "$tmp/smbd.out" "$tmp/smbd.log" >&2 2>/dev/null || true; exit 1; }
}

netns_computer pc 10.77.6.1/24
netns_device dev 10.77.6.10/24
netns_smb_conf "$tmp"
# NAS_Public is the last section: named streams on for it.
echo "  vfs objects = streams_xattr" >> "$tmp/smb.conf"
start_smbd "$tmp/smb.conf" "the share"

# The share keeps named streams: a stream written by Samba's own client is an
# extended attribute of its file on the server.
echo "in a stream" > "$tmp/probe"
ip netns exec "$(netns_ns pc)" smbclient //10.77.6.10/NAS_Public -N -c "put $tmp/probe streams-probe:on" \
    > "$tmp/probe.out" 2>&1 || { echo "FAIL: no stream written on the share" >&2; cat "$tmp/probe.out" >&2; exit 1; }
"$NETNS_PYTHON" -c 'import os, sys; sys.exit(0 if "user.DosStream.on:$DATA" in os.listxattr(sys.argv[1]) else 1)' \
    "$tmp/share/streams-probe" || { echo "FAIL: the share keeps no named streams" >&2; exit 1; }
rm -f "$tmp/share/streams-probe"

rc=0
netns_inner pc "$program" 'NetShareWriter.*:NetShareWriterNames.*' PELLORA_NET_DEVICE=10.77.6.10 \
    PELLORA_NET_SHARE_DIR="$tmp/share" PELLORA_NET_GUEST_DIR="$tmp/guest" PELLORA_SMBWRITER="$helper" \
    PELLORA_NET_SMBD_PID="$smbd_pid" || rc=$?
[[ $rc == 0 ]] || { cat "$tmp/smbd.log" >&2 2>/dev/null || true; }
netns_inner_passed "$rc" NetShareWriterNames
grep -q 'SKIPPED' "$tmp/inner.out" && { echo "FAIL: an inner case was skipped" >&2; exit 1; }

# A slow link: the computer's side sends at 1 Mbit/s (a few MiB take about
# half a minute).
ip netns exec "$(netns_ns pc)" tc qdisc add dev eth0 root tbf rate 1mbit burst 32kbit latency 400ms
rc=0
netns_inner pc "$program" 'NetShareWriterSlowLink.*' PELLORA_NET_DEVICE=10.77.6.10 PELLORA_NET_SHARE_DIR="$tmp/share" \
    PELLORA_SMBWRITER="$helper" PELLORA_NET_SLOW=1 || rc=$?
ip netns exec "$(netns_ns pc)" tc qdisc del dev eth0 root || true
[[ $rc == 0 ]] || { cat "$tmp/smbd.log" >&2 2>/dev/null || true; }
netns_inner_passed "$rc" NetShareWriterSlowLink
grep -q 'SKIPPED' "$tmp/inner.out" && { echo "FAIL: an inner case was skipped" >&2; exit 1; }
# The requests a folder of a thousand names written twice costs the server
# (Samba's own counters): names holding '~' cost what other names cost.
stop_smbd
sed -i 's|^\[global\]$|[global]\n  smbd profiling level = count|' "$tmp/smb.conf"
start_smbd "$tmp/smb.conf" counting
requests() {  # every SMB2 request the server counted so far
    ip netns exec "$(netns_ns dev)" smbstatus -P -s "$tmp/smb.conf" 2>/dev/null |
        awk -F: '/^smb2_[a-z_]+_count/ {n += $2} END {print n + 0}'
}
cost_of() {  # CASE VAR=VALUE...: the requests one case of NetShareWriterRequests costs, in $cost
    local before rc=0
    before=$(requests)
    netns_inner pc "$program" "NetShareWriterRequests.$1" PELLORA_NET_DEVICE=10.77.6.10 \
        PELLORA_NET_SHARE_DIR="$tmp/share" PELLORA_SMBWRITER="$helper" "${@:2}" || rc=$?
    netns_inner_passed "$rc" NetShareWriterRequests
    # The connections' processes add their counts once they end.
    sleep 2
    cost=$(( $(requests) - before ))
}
declare -A names_cost
for kind in plain tilde; do
    cost_of AFolderOfAThousandNamesWrittenTwice PELLORA_NET_NAMES_KIND="$kind"
    names_cost[$kind]=$cost
    echo "a thousand $kind names written twice: $cost requests"
done
# The 8.3 names among them are checked as they are placed (a tenth of the
# folder): a few requests each, never a folder's worth. (The other names go
# by their temporary names straight onto theirs the first time, nine
# requests each, where an 8.3 name takes the careful way.)
(( names_cost[tilde] <= names_cost[plain] * 120 / 100 )) ||
    { echo "FAIL: names holding '~' cost ${names_cost[tilde]} requests, other names ${names_cost[plain]}" >&2; exit 1; }
# COUNT small files of one kind (CASE, its count in VAR) cost at most PER
# requests each, beside the few the pool's connections and its folder take.
at_most_each() {  # CASE VAR COUNT PER WHAT
    cost_of "$1" "$2=$3"
    echo "$3 $5: $cost requests"
    (( cost <= $3 * $4 + 150 )) || { echo "FAIL: $3 $5 cost $cost requests, more than $4 each" >&2; exit 1; }
}
# New small files: under a temporary name, then renamed onto their names,
# which the listing (or the folder made) answered reach nothing: at most
# nine requests each (smbclient's put takes three).
at_most_each NewSmallFilesGoStraightUnderTheirNames PELLORA_NET_NEW_FILES 400 9 "new small files"
# Small files replaced where the run's listing showed their names: at most
# fifteen requests each (the old file aside, the new one renamed in, the old
# one removed; 5,660 for 400 files when measured).
at_most_each ReplacedSmallFilesSwapWithTheirOldOnes PELLORA_NET_REPLACED_FILES 400 15 "replaced small files"
# Names the server resolves or shows for another file, on shares that treat
# names otherwise: case-sensitive, and without 8.3 names.
stop_smbd
for names in case-sensitive no-mangling; do
    netns_smb_conf "$tmp/$names" "$names"
    start_smbd "$tmp/$names/smb.conf" "$names"
    rc=0
    netns_inner pc "$program" 'NetShareWriterNames.*' PELLORA_NET_DEVICE=10.77.6.10 PELLORA_NET_SMB_NAMES="$names" \
        PELLORA_NET_SHARE_DIR="$tmp/$names/share" PELLORA_SMBWRITER="$helper" || rc=$?
    [[ $rc == 0 ]] || { cat "$tmp/$names/smbd.log" >&2 2>/dev/null || true; }
    netns_inner_passed "$rc" NetShareWriterNames
    stop_smbd
done
# A device with an account named like the guest login ("guest", mapped to
# a local user of its own here) with the empty password: the helpers' guest
# login is that account's.
netns_smb_conf "$tmp/account"
sed -i "s|^\[global\]$|[global]\n  username map = $tmp/account/users.map|" "$tmp/account/smb.conf"
echo "daemon = guest" > "$tmp/account/users.map"
printf '\n\n' | pdbedit -s "$tmp/account/smb.conf" -a -u daemon -t > /dev/null 2>&1 ||
    { echo "FAIL: no account for the guest login" >&2; exit 1; }
start_smbd "$tmp/account/smb.conf" account
rc=0
netns_inner pc "$program" 'NetShareWriter.APlainGuestShareTakesATreeFromItsGuest' PELLORA_NET_DEVICE=10.77.6.10 \
    PELLORA_NET_SHARE_DIR="$tmp/account/share" PELLORA_NET_GUEST_DIR="$tmp/account/guest" \
    PELLORA_NET_GUEST_ACCOUNT=daemon PELLORA_SMBWRITER="$helper" || rc=$?
[[ $rc == 0 ]] || { cat "$tmp/account/smbd.log" >&2 2>/dev/null || true; }
netns_inner_passed "$rc" NetShareWriter
grep -q 'SKIPPED' "$tmp/inner.out" && { echo "FAIL: an inner case was skipped" >&2; exit 1; }
stop_smbd
netns_cases_done "share writer against a real share"
