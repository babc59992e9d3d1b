#!/usr/bin/env python3
"""Starts the program (argv[2]) in $PELLORA_APP_DIR under /usr/bin/time -v,
times it from the start to the " app.open" line of log.txt, ends it with
SIGTERM (after $SETTLE seconds, default 0) and reads its peak resident
memory. argv[1] is the number of runs, or
"once" for an untimed start. Prints one line per run ("seconds KiB"), then
"median-seconds largest-KiB". Run by bench/startup_bench.sh inside the
computer namespace."""
import os, signal, statistics, subprocess, sys, tempfile, time

def one_run(program):
    app = os.environ["PELLORA_APP_DIR"]
    log = os.path.join(app, "log.txt")
    if os.path.exists(log):
        os.remove(log)
    report = tempfile.NamedTemporaryFile(delete=False)
    report.close()
    start = time.monotonic()
    timer = subprocess.Popen(["/usr/bin/time", "-v", "-o", report.name, program],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    elapsed = None
    while time.monotonic() - start < 120:
        try:
            with open(log) as f:
                if any(line.rstrip("\n").endswith(" app.open") for line in f):
                    elapsed = time.monotonic() - start
                    break
        except FileNotFoundError:
            pass
        if timer.poll() is not None:
            break
        time.sleep(0.001)
    if elapsed is not None:
        time.sleep(float(os.environ.get("SETTLE", "0")))
    # The program is time's only child.
    try:
        with open("/proc/%d/task/%d/children" % (timer.pid, timer.pid)) as f:
            children = [int(p) for p in f.read().split()]
    except FileNotFoundError:
        children = []
    for pid in children:
        os.kill(pid, signal.SIGTERM)
    try:
        timer.wait(timeout=30)
    except subprocess.TimeoutExpired:
        for pid in children:
            os.kill(pid, signal.SIGKILL)
        timer.wait()
    peak = None
    with open(report.name) as f:
        for line in f:
            if "Maximum resident set size" in line:
                peak = int(line.split(":")[1])
    os.remove(report.name)
    if elapsed is None:
        sys.exit("the program did not write app.open")
    return elapsed, peak

def main():
    program = sys.argv[2]
    if sys.argv[1] == "once":
        one_run(program)
        return
    times, peaks = [], []
    for _ in range(int(sys.argv[1])):
        t, p = one_run(program)
        times.append(t)
        peaks.append(p)
        print("run: %.3f s, peak %d KiB" % (t, p), flush=True)
    print("%.6f %d" % (statistics.median(times), max(peaks)), flush=True)

main()
