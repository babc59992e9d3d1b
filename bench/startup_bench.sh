#!/usr/bin/env bash
# Start-up of the real program with a large task log, against an empty log.
#
# Two application folders with the same 20 tasks: one whose first listed
# task holds ROWS log rows (default 1,000,000), one with no log. Each is
# started RUNS times (default 5) inside a computer namespace of its own (the
# program broadcasts as it starts) under /usr/bin/time -v with the offscreen
# platform; the time is from the start to the " app.open" line of log.txt
# (polled every millisecond), then the program is ended with SIGTERM and its
# peak resident memory read from time's report. Prints each run, then the
# medians, the largest peaks and the ratios of the large log to the empty one.
#
# Usage (as root, for the namespaces): bench/startup_bench.sh [build folder]
# Environment: ROWS, RUNS, SETTLE (seconds the program runs on after
# "app.open" before SIGTERM; default 0).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
export PELLORA_BINARY_DIR=$build PELLORA_SOURCE_DIR=$here
rows=${ROWS:-1000000}
runs=${RUNS:-5}
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is missing (apt-get install time)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "python3 is missing" >&2; exit 1; }

source "$here/tests/net/netns.sh"
netns_program_computer 10.233.0.1/24
tmp=$NETNS_TMP

# The program's own schema: a first start in an empty folder creates the
# database, then the tasks and the log are added in one transaction.
fresh_app() {
    rm -rf "$1"
    mkdir -p "$1"
    cp -r "$build/bin/resources" "$build/bin/language" "$1/"
}
fresh_app "$tmp/base"
PELLORA_APP_DIR=$tmp/base netns_exec pc python3 "$here/bench/startup_run.py" once "$build/bin/pellora" >/dev/null
rm -f "$tmp/base/log.txt"
for name in empty large; do
    rm -rf "$tmp/$name"
    cp -a "$tmp/base" "$tmp/$name"
done
python3 - "$tmp/empty/malvor_backup.db" "$tmp/large/malvor_backup.db" "$rows" <<'PY'
import sqlite3, sys
empty, large, rows = sys.argv[1], sys.argv[2], int(sys.argv[3])
for path, n in ((empty, 0), (large, rows)):
    c = sqlite3.connect(path)
    c.execute("begin")
    # Ids 1 to 3 are the quick-backup slots; the list is by name, so
    # "Task 01" (id 4) is the first one listed.
    for i in range(20):
        c.execute("insert into task(t_id,t_name,t_src,t_dst,Last_state,incr,QB) "
                  "values(?,?,?,?,'New','True','False')",
                  (4 + i, "Task %02d" % (i + 1), "/src/%d" % i, "/dst/%d" % i))
    def log_rows():
        for i in range(n):
            when = "2024-%02d-%02d %02d:%02d:%02d" % (1 + i // 2419200 % 12, 1 + i // 86400 % 28,
                                                       i // 3600 % 24, i // 60 % 60, i % 60)
            yield (4, when, "Copy file /Users/me/Pictures/2019/holiday/IMG_%d.JPG" % i)
    c.executemany("insert into t_log(t_id,log_time,mesg,err_code) values(?,?,?,0)", log_rows())
    c.commit()
    c.close()
PY
# Both files have had their first open (the log's index made) before timing.
for name in empty large; do
    PELLORA_APP_DIR=$tmp/$name netns_exec pc python3 "$here/bench/startup_run.py" once "$build/bin/pellora" >/dev/null
done

declare -A result
for name in empty large; do
    echo "== $name log"
    result[$name]=$(PELLORA_APP_DIR=$tmp/$name netns_exec pc python3 "$here/bench/startup_run.py" "$runs" "$build/bin/pellora" | tee /dev/stderr | tail -1)
done
read -r te me <<<"${result[empty]}"
read -r tl ml <<<"${result[large]}"
python3 - "$te" "$me" "$tl" "$ml" "$rows" <<'PY'
import sys
te, me, tl, ml, rows = float(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
print("empty log:  %.3f s to app.open (median), peak %d KiB (largest)" % (te, me))
print("%s rows: %.3f s to app.open (median), peak %d KiB (largest)" % (rows, tl, ml))
print("ratio: time %.2fx, memory %.2fx" % (tl / te, ml / me))
PY
