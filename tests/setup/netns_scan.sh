#!/usr/bin/env bash
# A computer namespace and three device namespaces on one wire: two devices
# of the brand's models and one of another brand, each a test device. The
# setup tests' inner case runs in the computer namespace, broadcasts a real
# discovery request there, and logs in to one device.
#
#   netns_scan.sh TEST_PROGRAM TEST_DEVICE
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
netns_device dev1 10.77.0.11/24
netns_device dev2 10.77.0.12/24
netns_device dev3 10.77.0.13/24

cat > "$tmp/dev1.ini" <<'INI'
[device]
model = QRX9172
host = NAS-ONE
mac = 02-00-00-77-00-11
ip = 10.77.0.11
netmask = 255.255.255.0
gateway = 10.77.0.1
broadcast = 10.77.0.255
dns = 10.77.0.1
lan = eth0
firmware = 2.1.0
agent = 1.0.7.R7315
raid = J
raid_size = 1953514584
raid_status = Healthy
disk1 = 976762584,WDC WD10EARS,80.00A80,2
disk2 = 976762584,WDC WD10EARS,80.00A80,2
INI
cat > "$tmp/dev2.ini" <<'INI'
[device]
model = QRX58341
host = NAS-TWO
mac = 02-00-00-77-00-12
ip = 10.77.0.12
netmask = 255.255.255.0
lan = eth1
firmware = 2.0.9
INI
cat > "$tmp/dev3.ini" <<'INI'
[device]
model = R7315
host = OTHER-BRAND
mac = 02-00-00-77-00-13
ip = 10.77.0.13
INI

netns_start_devices "$device" dev1 dev2 dev3

rc=0
netns_inner pc "$program" 'NetNSInner.*' || rc=$?
netns_inner_passed "$rc" NetNSInner dev1 dev2 dev3
grep -q 'recv discovery OTHER-BRAND' "$tmp/dev3.log" || { echo "FAIL: the other brand's device heard no scan" >&2; exit 1; }
grep -q 'recv login NAS-ONE id=kelto accepted=1' "$tmp/dev1.log" || { echo "FAIL: no login reached NAS-ONE" >&2; exit 1; }
echo "scan and login in namespaces: passed"
