#!/usr/bin/env bash
# The temporary-address scan in namespaces. The computer has two interfaces
# on one wire:
#   eth0  10.89.0.1/30  (first; its one candidate, .2, answers: nbr2)
#   eth1  10.88.0.1/24  (second; .254 answers: nbr)
# The device's listed address, 10.99.0.5, answers nowhere; the device sits
# at 10.66.0.5 and takes the address it is told to take.
#
#   netns_dhcp.sh TEST_PROGRAM TEST_DEVICE
# Exit 0 passed, 77 skipped (no namespaces here), anything else failed.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../net/netns.sh"
netns_require
command -v ping >/dev/null || netns_skip "ping is not installed"

program=$1
device=$2
netns_need_programs "$program" "$device"

netns_tmpdir
tmp=$NETNS_TMP

netns_computer pc 10.89.0.1/30
netns_computer_iface pc eth1 10.88.0.1/24
netns_device nbr2 10.89.0.2/30
netns_device nbr 10.88.0.254/24
netns_device dev 10.66.0.5/24
ip -n "$(netns_ns dev)" link set eth0 address 02:00:00:88:00:05

cat > "$tmp/dev.ini" <<'INI'
[device]
model = QRX9172
host = NAS-D
mac = 02-00-00-88-00-05
ip = 10.99.0.5
netmask = 255.255.255.0
apply_ip = eth0
INI
netns_start_devices "$device" dev

rc=0
netns_inner pc "$program" 'NetNSDhcp.*' \
    PELLORA_DEVICE_LOG="$tmp/dev.log" || rc=$?
netns_inner_passed "$rc" NetNSDhcp dev
echo "temporary address in namespaces: passed"
