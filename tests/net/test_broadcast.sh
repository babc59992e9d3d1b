#!/usr/bin/env bash
# A broadcast sent in the computer namespace reaches a device on its wire and
# nothing else: not a namespace joined to nothing, not the host's loopback.
# Then the framework's sockets against a device on that wire.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/netns.sh"
netns_require
netns_python

tmp=$(mktemp -d)
cleanup_all() { netns_cleanup; rm -rf "$tmp"; }
trap cleanup_all EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

netns_computer pc 10.77.0.1/24
netns_device dev1 10.77.0.10/24
netns_isolated lone 10.77.0.20/24

# The host's listener binds its loopback only, on a port the system chooses;
# the namespace listeners take the same port.
"$NETNS_PYTHON" "$here/udp_listen.py" 127.0.0.1 0 "$tmp/host.log" "$tmp/host.port" &
NETNS_PIDS+=("$!")
netns_wait 30 test -s "$tmp/host.port" || fail "host listener did not start"
port=$(cat "$tmp/host.port")
netns_bg dev1 "$NETNS_PYTHON" "$here/udp_listen.py" 0.0.0.0 "$port" "$tmp/dev1.log" "$tmp/dev1.ready"
netns_bg lone "$NETNS_PYTHON" "$here/udp_listen.py" 0.0.0.0 "$port" "$tmp/lone.log" "$tmp/lone.ready"
netns_wait 30 test -s "$tmp/dev1.ready" || fail "device listener did not start"
netns_wait 30 test -s "$tmp/lone.ready" || fail "isolated listener did not start"

# Nothing of the computer namespace leads to the host: its only links are lo
# and the wire.
links=$(netns_exec pc ip -o link show | awk -F': ' '{print $2}' | sed 's/@.*//' | sort | tr '\n' ' ')
[[ $links == "eth0 lo " ]] || fail "computer namespace has unexpected links: $links"

netns_exec pc "$NETNS_PYTHON" - "$port" <<'PY'
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
for i in range(3):
    s.sendto(b"hello-%d" % i, ("255.255.255.255", int(sys.argv[1])))
    time.sleep(0.05)
PY

netns_wait 30 bash -c "[[ \$(wc -l < '$tmp/dev1.log' 2>/dev/null || echo 0) -ge 3 ]]" \
    || fail "the device did not hear the broadcast"
sleep 0.5
grep -q "^10.77.0.1 " "$tmp/dev1.log" || fail "the device heard another sender: $(cat "$tmp/dev1.log")"
[[ ! -s $tmp/lone.log ]] || fail "the isolated namespace heard: $(cat "$tmp/lone.log")"
[[ ! -s $tmp/host.log ]] || fail "the host's loopback heard: $(cat "$tmp/host.log")"
echo "broadcast: device heard $(wc -l < "$tmp/dev1.log") datagrams, isolated and host heard none"

# The framework's sockets, from the computer namespace.
bin=${PELLORA_TEST_RBFRAMEWORK:-${PELLORA_BINARY_DIR:-}/tests/test_rbframework}
[[ -x $bin ]] || fail "test program not found: $bin"
devport=$((port == 65535 ? port - 1 : port + 1))
netns_bg dev1 "$NETNS_PYTHON" "$here/device_echo.py" "$devport" "$tmp/echo.log"
netns_wait 30 grep -qs ready "$tmp/echo.log" || fail "device peer did not start"

run_gtest() {  # NAMESPACE FILTER ENV...
    local ns=$1 filter=$2 out
    shift 2
    out=$(netns_exec "$ns" env -u PELLORA_BROADCAST_ADDR "$@" QT_QPA_PLATFORM=offscreen \
        "$bin" --gtest_filter="$filter" 2>&1) || { echo "$out"; fail "$filter"; }
    echo "$out" | grep -E '^\[ +(OK|PASSED|FAILED|SKIPPED) ' || true
    if echo "$out" | grep -q '^\[  SKIPPED \]'; then echo "$out"; fail "$filter was skipped"; fi
    echo "$out" | grep -q '^\[  PASSED  \]' || { echo "$out"; fail "$filter ran no test"; }
}

# An absent device is found absent after one unanswered ARP probe, not three.
netns_exec pc sysctl -qw net.ipv4.neigh.eth0.mcast_solicit=1 net.ipv4.neigh.eth0.retrans_time_ms=300
run_gtest pc 'NetNS.*' \
    PELLORA_NETNS_DEVICE_ADDR=10.77.0.10 PELLORA_NETNS_DEVICE_PORT="$devport" \
    PELLORA_NETNS_ABSENT_ADDR=10.77.0.99 \
    PELLORA_NETNS_INTERFACES="eth0:10.77.0.1/255.255.255.0"
grep -q "^udp 10.77.0.1 " "$tmp/echo.log" || fail "the device did not log the framework's broadcast"

# A computer whose first interface has no address lists it with "0.0.0.0"
# and connects through the second.
netns_computer pc2
netns_computer_iface pc2 eth1 10.77.0.2/24
run_gtest pc2 'NetNS.InterfacesAreTheComputersOwn:NetNS.TcpLeavesThroughTheChosenInterface' \
    PELLORA_NETNS_DEVICE_ADDR=10.77.0.10 PELLORA_NETNS_DEVICE_PORT="$devport" \
    PELLORA_NETNS_INTERFACES="eth0:0.0.0.0/0.0.0.0,eth1:10.77.0.2/255.255.255.0"
echo "PASS"
