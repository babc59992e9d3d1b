#!/usr/bin/env bash
# Runs one network script as ctest does: bounded by 300 s times the
# machine's time factor (netns_time_factor: the build's factor, times how
# crowded the machine is), never by a fixed ceiling of real time. The bound
# only ends a script that hangs: every wait inside ends on the state it
# waits for. The script's exit code is passed on (77: skipped; 124: the
# bound ran out).
#   tests/net/run_script.sh tests/net/test_quick_backup.sh
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/netns.sh"
bound=$((300 * $(netns_time_factor)))
echo "bounded by ${bound} s"
exec timeout --kill-after=60 "$bound" bash "$1"
