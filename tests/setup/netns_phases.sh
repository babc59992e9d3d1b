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
[[ -x $program ]] || { echo "FAIL: no test program $program" >&2; exit 1; }
[[ -x $device ]] || { echo "FAIL: no test device $device (build pellora-testdevice)" >&2; exit 1; }

tmp=$(mktemp -d)
cleanup_all() { netns_cleanup; rm -rf "$tmp"; }
trap cleanup_all EXIT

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

for d in dev1 dev2; do
    netns_bg "$d" "$device" --script "$tmp/$d.ini" --log "$tmp/$d.log" --ready "$tmp/$d.ready"
done
for d in dev1 dev2; do
    netns_wait 5 test -s "$tmp/$d.ready" || { echo "FAIL: test device $d did not start" >&2; cat "$tmp/$d.log" >&2 || true; exit 1; }
done

set +e
netns_exec pc env -u PELLORA_BROADCAST_ADDR PELLORA_NETNS_INNER=1 QT_QPA_PLATFORM=offscreen \
    "$program" --gtest_filter='NetNSPhasesInner.*' > "$tmp/inner.out" 2>&1
rc=$?
set -e
cat "$tmp/inner.out"
for d in dev1 dev2; do echo "--- $d"; cat "$tmp/$d.log"; done
[[ $rc == 0 ]] || { echo "FAIL: the inner test failed ($rc)" >&2; exit 1; }
grep -q '^\[       OK \] NetNSPhasesInner\.' "$tmp/inner.out" || { echo "FAIL: the inner test did not run" >&2; exit 1; }
grep -q 'recv login NAS-RAID id=kelto accepted=1' "$tmp/dev1.log" || { echo "FAIL: no login reached NAS-RAID" >&2; exit 1; }
grep -q 'recv login NAS-NEW id=kelto accepted=1' "$tmp/dev2.log" || { echo "FAIL: no login reached NAS-NEW" >&2; exit 1; }
echo "phases clicked through in namespaces: passed"
