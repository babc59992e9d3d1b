#!/usr/bin/env bash
# Devices to set up, each in its own namespace with its MAC on its wire, the
# test device as its agent and (started by the inner cases) vsftpd as its
# FTP server; the computer namespace runs the inner cases of
# test_netns_install.cpp, which set the devices up by clicks.
#
#   dev1  10.77.0.11  flash, old agent, no RAID (one-click install)
#   dev2  10.77.0.12  flash, current agent, no RAID (manual install)
#   dev3  10.77.0.13  not flash, no RAID (RAID creation alone)
#   dev4  10.77.0.14  as dev1; its FTP server refuses the first credential
#
#   netns_install.sh TEST_PROGRAM TEST_DEVICE
# Exit 0 passed, 77 skipped (no namespaces here), anything else failed.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../net/netns.sh"
netns_require
[[ -x /usr/sbin/vsftpd ]] || netns_skip "vsftpd is not installed"
getent passwd ftp >/dev/null || netns_skip "there is no \"ftp\" account for vsftpd's anonymous sessions"

program=$1
device=$2
netns_need_programs "$program" "$device"

netns_tmpdir
tmp=$NETNS_TMP
chmod 755 "$tmp"

netns_computer pc 10.77.0.1/24
for n in 1 2 3 4; do
    netns_device dev$n 10.77.0.1$n/24
    ip -n "$(netns_ns dev$n)" link set eth0 address 02:00:00:77:00:1$n
done

common() {
    cat <<INI
[device]
model = QRX9172
host = NAS-$1
mac = 02-00-00-77-00-1$2
ip = 10.77.0.1$2
netmask = 255.255.255.0
gateway = 10.77.0.1
broadcast = 10.77.0.255
lan = eth0
firmware = 1.00.01
raid = N
disk1 = 976762584,WDC WD10EARS,80.00A80,2
disk2 = 976762584,WDC WD10EARS,80.00A80,2
apply_ip = eth0
step_ms = 150
upgrade1 = 0,1
upgrade2 = 0,1
upgrade4 = 0,1
restart_delay_ms = 300
INI
}
{ common ONE 1; cat <<'INI'
agent = 1.0.6.R7315
agent_after_upgrade = 1.0.7.R7315
flash = 1
flash_after_upgrade = 0
restart_ip = 10.77.0.21
INI
} > "$tmp/dev1.ini"
{ common TWO 2; cat <<'INI'
agent = 1.0.7.R7315
flash = 1
flash_after_upgrade = 0
restart_ip = 10.77.0.22
INI
} > "$tmp/dev2.ini"
{ common THREE 3; cat <<'INI'
agent = 1.0.7.R7315
flash = 0
INI
} > "$tmp/dev3.ini"
{ common FOUR 4; cat <<'INI'
agent = 1.0.6.R7315
agent_after_upgrade = 1.0.7.R7315
flash = 1
flash_after_upgrade = 0
restart_ip = 10.77.0.24
INI
} > "$tmp/dev4.ini"

netns_start_devices "$device" dev1 dev2 dev3 dev4

rc=0
netns_inner pc "$program" 'NetNSInstall.*' \
    PELLORA_DEVICE_LOGS="$tmp" PELLORA_DEVICE_NS_PREFIX="$NETNS_PREFIX" || rc=$?
netns_inner_passed "$rc" NetNSInstall dev1 dev2 dev3 dev4
echo "install chain in namespaces: passed"
