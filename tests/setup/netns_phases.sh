#!/usr/bin/env bash
# Two devices on one wire with the computer, each a test device in its own
# namespace: one with a RAID (it completes at once) and one without (it
# stops at the RAID phase). The setup tests' inner phase cases run in the
# computer namespace and click through the wizard as a user does.
#
#   netns_phases.sh TEST_PROGRAM TEST_DEVICE
# Exit 0 passed, 77 skipped (no namespaces here), anything else failed.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../net/netns.sh"
netns_require

program=$1
device=$2
netns_need_programs "$program" "$device"

netns_tmpdir
tmp=$NETNS_TMP

netns_computer pc 10.77.0.1/24
for n in 1 2; do
    netns_device dev$n 10.77.0.2$n/24
    ip -n "$(netns_ns dev$n)" link set eth0 address 02:00:00:77:00:2$n
done

cat > "$tmp/dev1.ini" <<'INI'
[device]
model = QRX9172
host = NAS-RAID
mac = 02-00-00-77-00-21
ip = 10.77.0.21
netmask = 255.255.255.0
gateway = 10.77.0.1
firmware = 2.1.0
agent = 1.0.7.R7315
raid = 1
raid_size = 976762584
raid_status = Healthy
disk1 = 976762584,WDC WD10EARS,80.00A80,2
disk2 = 976762584,WDC WD10EARS,80.00A80,2
INI
cat > "$tmp/dev2.ini" <<'INI'
[device]
model = QRX9172
host = NAS-NEW
mac = 02-00-00-77-00-22
ip = 10.77.0.22
netmask = 255.255.255.0
gateway = 10.77.0.1
firmware = 2.1.0
agent = 1.0.7.R7315
raid = N
disk1 = 976762584,WDC WD10EARS,80.00A80,2
disk2 = 2930266584,WDC WD30EZRX,80.00A80,2
INI

netns_start_devices "$device" dev1 dev2

rc=0
netns_inner pc "$program" 'NetNSPhasesInner.*' || rc=$?
netns_inner_passed "$rc" NetNSPhasesInner dev1 dev2
grep -q 'recv login NAS-RAID id=kelto accepted=1' "$tmp/dev1.log" || { echo "FAIL: no login reached NAS-RAID" >&2; exit 1; }
grep -q 'recv login NAS-NEW id=kelto accepted=1' "$tmp/dev2.log" || { echo "FAIL: no login reached NAS-NEW" >&2; exit 1; }
echo "phases clicked through in namespaces: passed"
