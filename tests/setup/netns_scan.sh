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
[[ -x $program ]] || { echo "FAIL: no test program $program" >&2; exit 1; }
[[ -x $device ]] || { echo "FAIL: no test device $device (build pellora-testdevice)" >&2; exit 1; }

tmp=$(mktemp -d)
cleanup_all() { netns_cleanup; rm -rf "$tmp"; }
trap cleanup_all EXIT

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

for d in dev1 dev2 dev3; do
    netns_bg "$d" "$device" --script "$tmp/$d.ini" --log "$tmp/$d.log" --ready "$tmp/$d.ready"
done
for d in dev1 dev2 dev3; do
    netns_wait 5 test -s "$tmp/$d.ready" || { echo "FAIL: test device $d did not start" >&2; cat "$tmp/$d.log" >&2 || true; exit 1; }
done

set +e
netns_exec pc env -u PELLORA_BROADCAST_ADDR PELLORA_NETNS_INNER=1 QT_QPA_PLATFORM=offscreen \
    "$program" --gtest_filter='NetNSInner.*' > "$tmp/inner.out" 2>&1
rc=$?
set -e
cat "$tmp/inner.out"
for d in dev1 dev2 dev3; do echo "--- $d"; cat "$tmp/$d.log"; done
[[ $rc == 0 ]] || { echo "FAIL: the inner test failed ($rc)" >&2; exit 1; }
grep -q '^\[       OK \] NetNSInner\.' "$tmp/inner.out" || { echo "FAIL: the inner test did not run" >&2; exit 1; }
grep -q 'recv discovery OTHER-BRAND' "$tmp/dev3.log" || { echo "FAIL: the other brand's device heard no scan" >&2; exit 1; }
grep -q 'recv login NAS-ONE id=kelto accepted=1' "$tmp/dev1.log" || { echo "FAIL: no login reached NAS-ONE" >&2; exit 1; }
echo "scan and login in namespaces: passed"
