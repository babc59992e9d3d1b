#!/usr/bin/env bash
# What an idle single-task quick backup window costs in memory: the real
# program (build/bench/quick_idle_bench, which starts as `pellora` does and
# then clicks as a user) in a computer namespace, Samba serving NAS_Public
# and the test device answering discovery in a device namespace, as the
# quick backup tests set them up. Each round starts the program three times:
# once it never opens the quick backup window, once it opens it when the
# device is listed and chosen and leaves it idle, once it opens it and gives
# it a source of BENCH_FILES (default 50) files, as a user about to push Run.
# SETTLE seconds after it is ready (what the window started up), the resident
# memory (RSS and PSS, from /proc) of every process of the computer namespace
# is summed: the program and whatever it started (the share writer's helpers,
# the mount's daemon). Prints each round, then the medians and the ratios to
# the program that never opened the window.
#
# Usage (as root, for the namespaces): bench/quick_idle_bench.sh [build folder]
# Environment: RUNS (rounds, default 5), SETTLE (seconds, default 3),
# BENCH_FILES.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
export PELLORA_BINARY_DIR=$build PELLORA_SOURCE_DIR=$here
runs=${RUNS:-5}
settle=${SETTLE:-3}
driver=$build/bench/quick_idle_bench
[[ -x $driver ]] || { echo "build quick_idle_bench first ($driver)" >&2; exit 1; }
source "$here/tests/net/netns.sh"
source "$here/tests/net/share_server.sh"
share_server_require
device=$share_server_device

netns_tmpdir
tmp=$NETNS_TMP
program_pid=""
end_program() {
    local pid
    [[ -n $program_pid ]] || return 0
    kill "$program_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$program_pid" 2>/dev/null || true
    wait "$program_pid" 2>/dev/null || true
    program_pid=""
    share_server_end_rclone
    # Whatever else it left in the computer namespace (none should be left).
    for pid in $(ip netns pids "$(netns_ns pc)" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    umount -l "$tmp/home/Volumes/02-00-00-77-08-10" 2>/dev/null || true
}
cleanup_all() { end_program; share_server_kill; netns_cleanup; }
trap cleanup_all EXIT

netns_computer pc 10.77.8.1/24
netns_device dev 10.77.8.10/24
netns_smb_conf "$tmp"
share_server_start "$tmp/smb.conf" 10.77.8.10
cat > "$tmp/dev.ini" <<'INI'
[device]
model = QRX9172
host = NAS-IDLE
mac = 02-00-00-77-08-10
ip = 10.77.8.10
netmask = 255.255.255.0
lan = eth0
firmware = 2.1.0
INI
netns_start_devices "$device" dev

# The memory of every process in the computer namespace now: "RSS PSS" in
# KiB, summed, then one "comm:RSS" word per process.
sample() {
    local pid rss pss total_rss=0 total_pss=0 who=""
    for pid in $(ip netns pids "$(netns_ns pc)" 2>/dev/null); do
        rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null) || continue
        pss=$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null) || continue
        [[ -n $rss && -n $pss ]] || continue
        total_rss=$((total_rss + rss))
        total_pss=$((total_pss + pss))
        who+=" $(cat "/proc/$pid/comm" 2>/dev/null):$rss"
    done
    echo "$total_rss $total_pss$who"
}

mkdir -p "$tmp/source"
for ((i = 0; i < ${BENCH_FILES:-50}; i++)); do head -c $((512 + i * 97 % 7680)) /dev/urandom > "$tmp/source/f$i.bin"; done

one_run() {  # 0 never opened | 1 opened and idle | 2 opened with a source
    local app=$tmp/app-$1
    rm -rf "$app" "$tmp/home" "$tmp/locks" "$tmp/ready"
    mkdir -p "$app" "$tmp/home" "$tmp/locks"
    cp -r "$build/bin/resources" "$build/bin/language" "$app/"
    ip netns exec "$(netns_ns pc)" env HOME="$tmp/home" PELLORA_APP_DIR="$app" PELLORA_LOCK_DIR="$tmp/locks" \
        QT_QPA_PLATFORM=offscreen BENCH_QUICK_OPEN="$1" BENCH_QUICK_SOURCE="$tmp/source" BENCH_READY="$tmp/ready" \
        "$driver" \
        > "$tmp/program.out" 2>&1 &
    program_pid=$!
    netns_wait 60 test -s "$tmp/ready" ||
        { echo "the program did not get ready" >&2; cat "$tmp/program.out" "$app/log.txt" "$tmp/dev.log" >&2 || true; exit 1; }
    if [[ $1 != 0 && $(cat "$tmp/ready") != open ]]; then
        echo "the quick backup window did not open" >&2
        exit 1
    fi
    sleep "$settle"
    sample > "$tmp/sample"
    end_program
}

declare -a rss0 pss0 rss1 pss1 rss2 pss2
what=("never opened" "window idle" "with a source")
for ((i = 1; i <= runs; i++)); do
    for m in 0 1 2; do
        one_run "$m"
        read -r r p who < "$tmp/sample"
        eval "rss$m+=($r); pss$m+=($p)"
        echo "round $i, ${what[$m]}: RSS $r KiB, PSS $p KiB ($who )"
    done
done
python3 - "${rss0[*]}" "${pss0[*]}" "${rss1[*]}" "${pss1[*]}" "${rss2[*]}" "${pss2[*]}" <<'PY'
import statistics, sys
v = [[int(x) for x in a.split()] for a in sys.argv[1:7]]
m = [statistics.median(x) / 1024 for x in v]
print("never opened:  RSS %.1f MB, PSS %.1f MB (medians)" % (m[0], m[1]))
print("window idle:   RSS %.1f MB, PSS %.1f MB (%.2fx, %.2fx)" % (m[2], m[3], m[2] / m[0], m[3] / m[1]))
print("with a source: RSS %.1f MB, PSS %.1f MB (%.2fx, %.2fx)" % (m[4], m[5], m[4] / m[0], m[5] / m[1]))
PY
