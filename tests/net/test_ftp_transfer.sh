#!/usr/bin/env bash
# The interface probe and the setup wizard's FTP uploads against vsftpd in a
# device namespace. The computer namespace has three interfaces, in order:
#   nad0  up, no address                      (skipped by the probe)
#   lan0  10.77.9.1/24, a wire of its own     (the device is not there)
#   eth1  10.77.0.1/24, the device's wire     (the device is 10.77.0.10)
# Each interface routes what leaves from its own address (source routing),
# so a connection bound to lan0's address really leaves through lan0.
# Exit 0 passed, 77 skipped, anything else failed.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/netns.sh"
netns_require

program="${PELLORA_BINARY_DIR:-.}/tests/test_transfer"
[[ -x $program ]] || { echo "FAIL: no test program $program" >&2; exit 1; }
[[ -x /usr/sbin/vsftpd ]] || netns_skip "vsftpd is not installed"
getent passwd ftp >/dev/null || netns_skip "there is no \"ftp\" account for vsftpd's anonymous sessions"

netns_new pc
pc=$(netns_ns pc)
netns_new lone
lone=$(netns_ns lone)
ip -n "$pc" link add nad0 type veth peer name eth1 netns "$lone"
ip -n "$pc" link set nad0 up
ip -n "$lone" link set eth1 up

ip -n "$pc" link add lan0 type veth peer name eth0 netns "$lone"
ip -n "$pc" addr add 10.77.9.1/24 dev lan0
ip -n "$pc" link set lan0 up
# Give up on an unanswered neighbour after 0.2 s rather than 3 s.
ip netns exec "$pc" sysctl -qw net.ipv4.neigh.lan0.mcast_solicit=2 net.ipv4.neigh.lan0.retrans_time_ms=100
ip -n "$lone" addr add 10.77.9.2/24 dev eth0
ip -n "$lone" link set eth0 up

netns_attach pc eth1 10.77.0.1/24
netns_device dev 10.77.0.10/24

# What leaves from lan0's address goes out through lan0 and nowhere else.
ip -n "$pc" rule add from 10.77.9.1 lookup 100 pref 100
ip -n "$pc" route add default dev lan0 table 100

netns_wait 30 ip netns exec "$pc" ping -c1 -W1 10.77.0.10 >/dev/null || { echo "FAIL: the device is not reachable" >&2; exit 1; }

PELLORA_NET_DEVICE=10.77.0.10 PELLORA_NET_DEVICE_NS=$(netns_ns dev) PELLORA_INTERFACES=nad0,lan0,eth1 \
    netns_exec pc "$program" --gtest_filter='NetFtp.*' || exit 1
