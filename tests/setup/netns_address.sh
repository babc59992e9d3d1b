#!/usr/bin/env bash
# Start-up while the computer's network is still getting its address: the
# computer's only link, eth0, is up and running on the wire but has no
# address; the inner case gives it 10.93.0.1/24 a few seconds after the setup
# wizard began to open.
#
#   netns_address.sh TEST_PROGRAM TEST_DEVICE
# Exit 0 passed, 77 skipped (no namespaces here), anything else failed.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../net/netns.sh"
netns_require

program=$1
device=$2
netns_need_programs "$program" "$device"

netns_tmpdir
netns_computer pc
netns_device nbr 10.93.0.254/24

rc=0
netns_inner pc "$program" 'NetNSAddress.*' PELLORA_LATE_ADDRESS=10.93.0.1/24 || rc=$?
netns_inner_passed "$rc" NetNSAddress
echo "start-up waiting for an address in namespaces: passed"
