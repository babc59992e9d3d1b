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
[[ -x $program ]] || { echo "FAIL: no test program $program" >&2; exit 1; }
[[ -x $device ]] || { echo "FAIL: no test device $device (build pellora-testdevice)" >&2; exit 1; }

tmp=$(mktemp -d)
cleanup_all() { netns_cleanup; rm -rf "$tmp"; }
trap cleanup_all EXIT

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
netns_bg dev "$device" --script "$tmp/dev.ini" --log "$tmp/dev.log" --ready "$tmp/dev.ready"
netns_wait 5 test -s "$tmp/dev.ready" || { echo "FAIL: the test device did not start" >&2; exit 1; }

set +e
netns_exec pc env -u PELLORA_BROADCAST_ADDR PELLORA_NETNS_INNER=1 QT_QPA_PLATFORM=offscreen \
    PELLORA_DEVICE_LOG="$tmp/dev.log" \
    "$program" --gtest_filter='NetNSDhcp.*' > "$tmp/inner.out" 2>&1
rc=$?
set -e
cat "$tmp/inner.out"
echo "--- dev"; cat "$tmp/dev.log"
[[ $rc == 0 ]] || { echo "FAIL: the inner test failed ($rc)" >&2; exit 1; }
grep -q '^\[       OK \] NetNSDhcp\.' "$tmp/inner.out" || { echo "FAIL: the inner test did not run" >&2; exit 1; }
echo "temporary address in namespaces: passed"
