#!/usr/bin/env bash
# What a small file costs the server: the SMB requests it takes (counted by
# Samba's own profile counters), the server's and the client's processor
# time and the wall time, for the share writer (sharewriter_bench: its pool
# of helpers straight to the share, HELPERS of them) and for smbclient, on
# the same tree of BENCH_FILES files of 0.5-8 KiB, 100 to a folder (for the
# share writer also written again over what it stored: "replace"). Samba
# runs in a device namespace, the tools in a computer namespace (root, for
# the namespaces); nothing leaves them.
#
#   bench/share_requests.sh BUILD_DIR
# Environment: BENCH_FILES (2000), BENCH_REPEAT (3), HELPERS ("4 8": a
# share writer run for each count).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${1:?usage: share_requests.sh BUILD_DIR}
build=$(cd "$build" && pwd)
source "$here/../tests/net/netns.sh"
netns_require
command -v smbd >/dev/null || netns_skip "smbd (samba) is not installed"
command -v smbclient >/dev/null || netns_skip "smbclient is not installed"
writer="$build/bench/sharewriter_bench"
[[ -x $writer ]] || { echo "build sharewriter_bench first ($writer)" >&2; exit 1; }

netns_tmpdir
tmp=$NETNS_TMP
smbd_pid=""
end_all() {
    [[ -n $smbd_pid ]] && { kill -9 "$smbd_pid" 2>/dev/null || true; wait "$smbd_pid" 2>/dev/null || true; }
    netns_cleanup
}
trap end_all EXIT
netns_computer pc 10.77.29.1/24
netns_device dev 10.77.29.10/24
netns_smb_conf "$tmp"
sed -i 's|^\[global\]$|[global]\n  smbd profiling level = count|' "$tmp/smb.conf"
ip netns exec "$(netns_ns dev)" setsid smbd -F --no-process-group -s "$tmp/smb.conf" --debug-stdout -d0 \
    > "$tmp/smbd.out" 2>&1 &
smbd_pid=$!
netns_wait 10 ip netns exec "$(netns_ns pc)" bash -c 'exec 3<>/dev/tcp/10.77.29.10/445' 2>/dev/null ||
    { echo "smbd did not start" >&2; cat "$tmp/smbd.out" >&2; exit 1; }

files=${BENCH_FILES:-2000}
python3 - "$tmp/src/tree" "$files" <<'PY'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rng = random.Random(42)
for i in range(n):
    folder = os.path.join(root, "d%d" % (i // 100))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "f%d.dat" % i), "wb") as f:
        f.write(bytes(rng.randrange(97, 123) for _ in range(512 + rng.randrange(7680))))
PY

counts() {  # the server's request counters, "name value" per line
    ip netns exec "$(netns_ns dev)" smbstatus -P -s "$tmp/smb.conf" 2>/dev/null |
        awk -F: '/^smb2_[a-z_]+_count/ {gsub(/ /, "", $1); gsub(/ /, "", $2); print $1, $2}'
}
server_ticks() { awk '{print $16 + $17}' "/proc/$smbd_pid/stat"; }  # its reaped connections' time
hz=$(getconf CLK_TCK)

run_one() {  # LABEL COMMAND...
    local label=$1
    shift
    sync
    counts > "$tmp/before"
    local s0 t0 t1 s1
    s0=$(server_ticks)
    t0=$(date +%s.%N)
    ip netns exec "$(netns_ns pc)" /usr/bin/time -o "$tmp/cpu" -f "%U %S" "$@" > /dev/null 2>&1 ||
        { echo "$label failed" >&2; exit 1; }
    t1=$(date +%s.%N)
    # The connections' processes end after the client: their counters and
    # time reach the server's once they are reaped.
    sleep 2
    s1=$(server_ticks)
    counts > "$tmp/after"
    rm -rf "$tmp/share/out"
    local requests
    requests=$(join <(sort "$tmp/before") <(sort "$tmp/after") -a2 |
        awk -v n="$files" '{d = (NF == 3 ? $3 - $2 : $2) / n; if (d >= 0.005) printf " %s %.2f", substr($1, 6), d}')
    printf '%-10s %6.3f s  client cpu %5.2f s  server cpu %5.2f s  per file:%s\n' "$label" "$(echo "$t1 - $t0" | bc)" \
        "$(awk '{print $1 + $2}' "$tmp/cpu")" "$(echo "scale=2; ($s1 - $s0) / $hz" | bc)" "${requests//_count/}"
}

echo "$files files of 0.5-8 KiB, 100 to a folder"
for ((round = 0; round < ${BENCH_REPEAT:-3}; ++round)); do
    run_one smbclient smbclient //10.77.29.10/NAS_Public -N -c \
        "mkdir out; mkdir out/s; cd out/s; lcd $tmp/src/tree; prompt off; recurse on; mput *"
    for h in ${HELPERS:-4 8}; do run_one "writer $h" "$writer" 10.77.29.10 NAS_Public "$tmp/src/tree" out/w "$h"; done
    # The same tree again over what the first run stored: every file replaced.
    for h in ${HELPERS:-4 8}; do
        ip netns exec "$(netns_ns pc)" "$writer" 10.77.29.10 NAS_Public "$tmp/src/tree" out/w "$h" > /dev/null 2>&1 ||
            { echo "writer $h failed" >&2; exit 1; }
        run_one "replace $h" "$writer" 10.77.29.10 NAS_Public "$tmp/src/tree" out/w "$h"
    done
done
