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

netns_computer pc 10.77.6.1/24
netns_device dev 10.77.6.10/24
netns_smb_conf "$tmp"
# NAS_Public is the last section: named streams on for it.
echo "  vfs objects = streams_xattr" >> "$tmp/smb.conf"
# A session of its own: smbd signals its whole process group when it ends.
ip netns exec "$(netns_ns dev)" setsid smbd -F --no-process-group -s "$tmp/smb.conf" --debug-stdout -d0 \
    > "$tmp/smbd.out" 2>&1 &
smbd_pid=$!
netns_wait 30 ip netns exec "$(netns_ns pc)" bash -c 'exec 3<>/dev/tcp/10.77.6.10/445' 2>/dev/null ||
    { echo "FAIL: smbd did not start" >&2; cat "$tmp/smbd.out" "$tmp/smbd.log" >&2 || true; exit 1; }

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
    PELLORA_NET_SHARE_DIR="$tmp/share" PELLORA_NET_GUEST_DIR="$tmp/guest" PELLORA_SMBWRITER="$helper" || rc=$?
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
ip netns exec "$(netns_ns dev)" setsid smbd -F --no-process-group -s "$tmp/smb.conf" --debug-stdout -d0 \
    > "$tmp/smbd.out" 2>&1 &
smbd_pid=$!
netns_wait 30 ip netns exec "$(netns_ns pc)" bash -c 'exec 3<>/dev/tcp/10.77.6.10/445' 2>/dev/null ||
    { echo "FAIL: smbd did not start (counting)" >&2; cat "$tmp/smbd.out" >&2 || true; exit 1; }
requests() {  # every SMB2 request the server counted so far
    ip netns exec "$(netns_ns dev)" smbstatus -P -s "$tmp/smb.conf" 2>/dev/null |
        awk -F: '/^smb2_[a-z_]+_count/ {n += $2} END {print n + 0}'
}
declare -A cost
for kind in plain tilde; do
    before=$(requests)
    rc=0
    netns_inner pc "$program" 'NetShareWriterRequests.AFolderOfAThousandNamesWrittenTwice' PELLORA_NET_DEVICE=10.77.6.10 \
        PELLORA_NET_SHARE_DIR="$tmp/share" PELLORA_SMBWRITER="$helper" PELLORA_NET_NAMES_KIND="$kind" || rc=$?
    netns_inner_passed "$rc" NetShareWriterRequests
    # The connections' processes add their counts once they end.
    sleep 2
    cost[$kind]=$(( $(requests) - before ))
    echo "a thousand $kind names written twice: ${cost[$kind]} requests"
done
# The 8.3 names among them are checked as they are placed (a tenth of the
# folder): a few requests each, never a folder's worth. (The other names go
# straight under their names the first time, six requests each, where an
# 8.3 name takes the careful way: 27,090 against 31,114 when measured.)
(( cost[tilde] <= cost[plain] * 120 / 100 )) ||
    { echo "FAIL: names holding '~' cost ${cost[tilde]} requests, other names ${cost[plain]}" >&2; exit 1; }
# New small files go straight under their names: at most six requests each
# (smbclient's put takes three), beside the few the pool's connections and
# its folder take (2,465 for 400 files when measured).
new_files=400
before=$(requests)
rc=0
netns_inner pc "$program" 'NetShareWriterRequests.NewSmallFilesGoStraightUnderTheirNames' PELLORA_NET_DEVICE=10.77.6.10 \
    PELLORA_NET_SHARE_DIR="$tmp/share" PELLORA_SMBWRITER="$helper" PELLORA_NET_NEW_FILES="$new_files" || rc=$?
netns_inner_passed "$rc" NetShareWriterRequests
sleep 2
cost_new=$(( $(requests) - before ))
echo "$new_files new small files: $cost_new requests"
(( cost_new <= new_files * 6 + 150 )) ||
    { echo "FAIL: $new_files new small files cost $cost_new requests, more than six each" >&2; exit 1; }
# Names the server resolves or shows for another file, on shares that treat
# names otherwise: case-sensitive, and without 8.3 names.
stop_smbd
for names in case-sensitive no-mangling; do
    netns_smb_conf "$tmp/$names" "$names"
    ip netns exec "$(netns_ns dev)" setsid smbd -F --no-process-group -s "$tmp/$names/smb.conf" --debug-stdout -d0 \
        > "$tmp/smbd.out" 2>&1 &
    smbd_pid=$!
    netns_wait 30 ip netns exec "$(netns_ns pc)" bash -c 'exec 3<>/dev/tcp/10.77.6.10/445' 2>/dev/null ||
        { echo "FAIL: smbd did not start ($names)" >&2; cat "$tmp/smbd.out" >&2 || true; exit 1; }
    rc=0
    netns_inner pc "$program" 'NetShareWriterNames.*' PELLORA_NET_DEVICE=10.77.6.10 PELLORA_NET_SMB_NAMES="$names" \
        PELLORA_NET_SHARE_DIR="$tmp/$names/share" PELLORA_SMBWRITER="$helper" || rc=$?
    [[ $rc == 0 ]] || { cat "$tmp/$names/smbd.log" >&2 2>/dev/null || true; }
    netns_inner_passed "$rc" NetShareWriterNames
    stop_smbd
done
netns_cases_done "share writer against a real share"
