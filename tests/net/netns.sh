# Network namespaces for tests: a sourced bash library.
#
# Everything a test sends stays inside the namespaces made here. The computer
# namespace and every device namespace are joined through one bridge that
# lives in its own namespace; nothing is linked to the host's namespace, so
# no packet can reach the host or its network. Names are unique per run
# (the shell's pid), so runs in parallel do not meet.
#
#   source "$PELLORA_SOURCE_DIR/tests/net/netns.sh"
#   netns_require                      # exit 77 (skipped) when namespaces cannot be made
#   netns_computer pc 10.77.0.1/24     # the computer: eth0 with that address, default route
#   netns_device dev1 10.77.0.10/24    # a device on the same wire
#   netns_isolated lone 10.77.0.20/24  # a namespace joined to nothing
#   netns_python                       # $NETNS_PYTHON: the interpreter of the small peers
#   netns_bg dev1 "$NETNS_PYTHON" listener.py  # background process in a namespace, ended at exit
#   netns_exec pc "$PELLORA_BINARY_DIR/tests/test_rbframework" --gtest_filter='NetNS.*'
#
# Scripts that run a test program's inner cases against test devices:
#   netns_tmpdir                       # $NETNS_TMP, removed at cleanup
#   netns_need_programs "$program" "$device"
#   netns_start_devices "$device" dev1 dev2   # scripted by $NETNS_TMP/dev1.ini ...
#   rc=0; netns_inner pc "$program" 'Suite.*' || rc=$?
#   netns_inner_passed "$rc" Suite dev1 dev2
#   netns_case_failed "Suite.Case" "why"   # a case that failed; the script goes on
#   netns_cases_done "what was tried"      # at the end: passed, or every failed case and exit 1
#
# A script runs every case: a case that fails is noted and the script goes
# on with the next, so that one failure hides none after it. The script
# fails (exit 1) at its end when a case failed, also when it ends early.
#
# Cleanup (ending the processes started here, removing the namespaces) runs
# at exit: netns_require installs it as the EXIT trap.

NETNS_PREFIX="pel$$"
NETNS_BRIDGE=""
NETNS_MADE=()
NETNS_PIDS=()
NETNS_PORTS=0
NETNS_FAILED=()

netns_skip() {
    echo "SKIPPED: $*" >&2
    exit 77
}

# The system name of the namespace called NAME in this run.
netns_ns() { echo "${NETNS_PREFIX}-$1"; }

# Removes namespaces left behind by runs that no longer exist.
netns_sweep_stale() {
    local ns pid
    for ns in $(ip netns list 2>/dev/null | awk '{print $1}'); do
        [[ $ns =~ ^pel([0-9]+)- ]] || continue
        pid=${BASH_REMATCH[1]}
        [[ $pid == "$$" ]] && continue
        kill -0 "$pid" 2>/dev/null && continue
        ip netns del "$ns" 2>/dev/null || true
    done
}

netns_require() {
    [[ $(id -u) == 0 ]] || netns_skip "network namespaces need root"
    command -v ip >/dev/null || netns_skip "the ip command is missing"
    ip netns list >/dev/null 2>&1 || netns_skip "ip netns is unavailable"
    local probe="${NETNS_PREFIX}-probe"
    if ! ip netns add "$probe" 2>/dev/null; then
        netns_skip "cannot create a network namespace here"
    fi
    local ok=1
    ip -n "$probe" link add pa type veth peer name pb >/dev/null 2>&1 || ok=0
    ip -n "$probe" link add pbr type bridge >/dev/null 2>&1 || ok=0
    ip netns del "$probe"
    [[ $ok == 1 ]] || netns_skip "veth or bridge links cannot be made in a namespace"
    netns_sweep_stale
    trap netns_cleanup EXIT
    trap 'exit 130' INT TERM
}

netns_cleanup() {
    local pid ns
    for pid in "${NETNS_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${NETNS_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
    NETNS_PIDS=()
    for ns in "${NETNS_MADE[@]}"; do
        # Anything still running in our own namespaces was started by this run.
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
        ip netns del "$ns" 2>/dev/null || true
    done
    NETNS_MADE=()
    NETNS_BRIDGE=""
    if [[ -n ${NETNS_TMP:-} ]]; then rm -rf "$NETNS_TMP"; fi
    # A script that ends with a case failed never passes, however it ends.
    if ((${#NETNS_FAILED[@]})); then
        netns_report_failed
        exit 1
    fi
}

# netns_case_failed CASE [WHY]: notes a failed case; the script goes on.
netns_case_failed() {
    NETNS_FAILED+=("$1${2:+: $2}")
    echo "FAIL: $1${2:+ ($2)}" >&2
}

netns_report_failed() {
    echo "FAILED: ${#NETNS_FAILED[@]} case(s):" >&2
    printf '  %s\n' "${NETNS_FAILED[@]}" >&2
}

# netns_cases_done WHAT: at a script's end, "WHAT: passed", or every case
# that failed and exit 1.
netns_cases_done() {
    if ((${#NETNS_FAILED[@]})); then
        netns_report_failed
        NETNS_FAILED=()
        exit 1
    fi
    echo "$1: passed"
}

# Makes an empty namespace with loopback up and IPv6 off.
netns_new() {
    local ns
    ns=$(netns_ns "$1")
    ip netns add "$ns" || { echo "netns: cannot add $ns" >&2; return 1; }
    NETNS_MADE+=("$ns")
    ip -n "$ns" link set lo up
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 2>/dev/null || true
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.default.disable_ipv6=1 2>/dev/null || true
}

# The namespace of the wire: one bridge that every attached interface joins.
netns_bridge() {
    [[ -n $NETNS_BRIDGE ]] && return 0
    netns_new br || return 1
    NETNS_BRIDGE=$(netns_ns br)
    ip -n "$NETNS_BRIDGE" link add br0 type bridge
    ip -n "$NETNS_BRIDGE" link set br0 up
}

# netns_attach NAME IFNAME [ADDR/PREFIX]: a new interface IFNAME in namespace
# NAME, on the wire, with the address when given.
netns_attach() {
    local name=$1 ifname=$2 addr=${3:-}
    local ns port
    ns=$(netns_ns "$name")
    netns_bridge || return 1
    NETNS_PORTS=$((NETNS_PORTS + 1))
    port="p${NETNS_PORTS}"
    # Both ends are made inside namespaces of this run, never in the host's.
    ip -n "$NETNS_BRIDGE" link add "$port" type veth peer name "$ifname" netns "$ns" || return 1
    ip -n "$NETNS_BRIDGE" link set "$port" master br0
    ip -n "$NETNS_BRIDGE" link set "$port" up
    if [[ -n $addr ]]; then ip -n "$ns" addr add "$addr" dev "$ifname"; fi
    ip -n "$ns" link set "$ifname" up
}

# netns_computer NAME [ADDR/PREFIX]: the computer, with eth0 on the wire and
# a default route through it, so broadcasts to 255.255.255.255 leave by eth0.
# Without an address eth0 has none (add a second one with netns_computer_iface).
netns_computer() {
    netns_new "$1" || return 1
    netns_attach "$1" eth0 "${2:-}" || return 1
    ip -n "$(netns_ns "$1")" route add default dev eth0
}

# netns_computer_iface NAME IFNAME [ADDR/PREFIX]: one more interface of the
# computer on the same wire (a later interface comes later in the system's
# list of interfaces).
netns_computer_iface() {
    netns_attach "$1" "$2" "${3:-}"
}

# netns_device NAME ADDR/PREFIX: a device namespace on the wire (eth0).
netns_device() {
    netns_new "$1" || return 1
    netns_attach "$1" eth0 "$2" || return 1
    ip -n "$(netns_ns "$1")" route add default dev eth0
}

# netns_isolated NAME [ADDR/PREFIX]: a namespace joined to nothing: eth0 is
# one end of a veth pair whose other end (eth0p) is in the same namespace.
netns_isolated() {
    local ns
    netns_new "$1" || return 1
    ns=$(netns_ns "$1")
    ip -n "$ns" link add eth0 type veth peer name eth0p || return 1
    if [[ -n ${2:-} ]]; then ip -n "$ns" addr add "$2" dev eth0; fi
    ip -n "$ns" link set eth0p up
    ip -n "$ns" link set eth0 up
    ip -n "$ns" route add default dev eth0
}

# netns_exec NAME CMD...: runs CMD in the namespace (the environment is kept).
netns_exec() {
    local ns
    ns=$(netns_ns "$1")
    shift
    ip netns exec "$ns" "$@"
}

# netns_python: the interpreter of the scripts' small peers (tests/net/*.py)
# in NETNS_PYTHON, by its own absolute path: PELLORA_PYTHON3, which the build
# finds once (behind a version manager's shim, the interpreter the shim
# would start). Never looked up through PATH at each start: a shim there may
# take most of a minute to start it on a busy machine. Skips the script (77)
# when there is none.
netns_python() {
    [[ -n ${NETNS_PYTHON:-} ]] && return 0
    local py=${PELLORA_PYTHON3:-}
    if [[ -z $py ]] && command -v python3 >/dev/null; then
        # A run by hand: asked once for the interpreter it stands for.
        py=$(python3 -c 'import sys; print(sys.executable)' 2>/dev/null) || py=""
    fi
    [[ -n $py && -x $py ]] || netns_skip "python3 is missing"
    NETNS_PYTHON=$py
}

# The build's SQL tool (tests/support/sqltool): the tests' second process on
# a task database.
netns_sql_tool() {
    NETNS_SQL=${PELLORA_TEST_SQL:-${PELLORA_BINARY_DIR:-.}/tests/pellora-test-sql}
    [[ -x $NETNS_SQL ]] || { echo "FAIL: no SQL tool $NETNS_SQL (build pellora-test-sql)" >&2; exit 1; }
}

# netns_bg NAME CMD...: runs CMD in the namespace in the background; its pid
# is in NETNS_LAST_PID and it is ended at cleanup.
netns_bg() {
    local ns
    ns=$(netns_ns "$1")
    shift
    ip netns exec "$ns" "$@" &
    NETNS_LAST_PID=$!
    NETNS_PIDS+=("$NETNS_LAST_PID")
}

# How many times longer than on a quiet machine of the normal build the
# scripts may take (as rbtest::timeFactor, tests/support/harness.h):
# PELLORA_TEST_TIME_FACTOR when set, else the build's
# (PELLORA_BUILD_TIME_FACTOR, set by ctest); times how crowded the machine
# is (its load per processor, rounded up, at least 1).
netns_time_factor() {
    local f=${PELLORA_TEST_TIME_FACTOR:-${PELLORA_BUILD_TIME_FACTOR:-1}} load cpus crowd=1
    [[ $f =~ ^[0-9]+$ && $f -ge 1 ]] || f=1
    read -r load _ < /proc/loadavg 2>/dev/null || load=0
    cpus=$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 1)
    load=${load%%.*}
    [[ $load =~ ^[0-9]+$ && $cpus =~ ^[0-9]+$ && $cpus -ge 1 ]] && crowd=$(( (load + cpus) / cpus ))
    echo $((f * crowd))
}

# netns_wait SECONDS CMD...: polls CMD every 0.1 s until it succeeds; fails
# when SECONDS (grown by the time factor) pass first. It waits on the state
# itself: SECONDS only bounds a failure.
netns_wait() {
    local tries=$(($1 * 10 * $(netns_time_factor)))
    shift
    while ((tries-- > 0)); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

# netns_tmpdir: a fresh folder for this run's files in NETNS_TMP, removed at
# cleanup after the namespaces.
netns_tmpdir() {
    NETNS_TMP=$(mktemp -d)
}

# netns_need_programs PROGRAM DEVICE: fails the script unless the test
# program and the test device are built.
netns_need_programs() {
    [[ -x $1 ]] || { echo "FAIL: no test program $1" >&2; exit 1; }
    [[ -x $2 ]] || { echo "FAIL: no test device $2 (build pellora-testdevice)" >&2; exit 1; }
}

# netns_start_devices DEVICE NAME...: the test device DEVICE in each device
# namespace NAME, scripted by $NETNS_TMP/NAME.ini and logging to NAME.log;
# fails the script unless every one is ready within 30 s (a busy machine
# starts them slowly).
netns_start_devices() {
    local device=$1 d
    shift
    for d in "$@"; do
        netns_bg "$d" "$device" --script "$NETNS_TMP/$d.ini" --log "$NETNS_TMP/$d.log" --ready "$NETNS_TMP/$d.ready"
    done
    for d in "$@"; do
        netns_wait 30 test -s "$NETNS_TMP/$d.ready" ||
            { echo "FAIL: test device $d did not start" >&2; cat "$NETNS_TMP/$d.log" >&2 || true; exit 1; }
    done
}

# netns_inner NAME PROGRAM FILTER [ENV=VALUE...]: runs the test program's
# inner cases FILTER in namespace NAME, with the broadcast address left to
# the program and the extra environment given; the output is in
# $NETNS_TMP/inner.out. Returns the program's exit code.
netns_inner() {
    local name=$1 program=$2 filter=$3
    shift 3
    netns_exec "$name" env -u PELLORA_BROADCAST_ADDR PELLORA_NETNS_INNER=1 QT_QPA_PLATFORM=offscreen \
        "$@" "$program" --gtest_filter="$filter" > "$NETNS_TMP/inner.out" 2>&1
}

# netns_case_passed CASE RC [LOG...]: shows the inner output of the case
# CASE (a filter naming one case) that ended with RC; notes it as failed
# (netns_case_failed, with the LOG files shown) unless RC is 0 and it ran.
# Returns 0 when it passed, 1 when not: call it where a failure does not end
# the script (`if netns_case_passed ...`).
netns_case_passed() {
    local name=$1 rc=$2
    shift 2
    grep -v 'does not support raise' "$NETNS_TMP/inner.out" || true
    if [[ $rc != 0 ]]; then
        netns_case_failed "$name" "exit $rc"
        cat "$@" >&2 2>/dev/null || true
        return 1
    fi
    if ! grep -q "^\[       OK \] $name" "$NETNS_TMP/inner.out"; then
        netns_case_failed "$name" "did not run"
        return 1
    fi
}

# netns_inner_passed RC SUITE [DEVICE...]: shows the inner output and the
# devices' logs; notes SUITE as failed (netns_case_failed) unless the inner
# run ended with RC 0 and ran a case of SUITE; the script goes on either way.
netns_inner_passed() {
    local rc=$1 suite=$2 d
    shift 2
    cat "$NETNS_TMP/inner.out"
    for d in "$@"; do echo "--- $d"; cat "$NETNS_TMP/$d.log"; done
    if [[ $rc != 0 ]]; then
        netns_case_failed "$suite" "the inner test failed ($rc)"
    elif ! grep -q "^\[       OK \] $suite\." "$NETNS_TMP/inner.out"; then
        netns_case_failed "$suite" "the inner test did not run"
    fi
    return 0
}

# Scripts that start the built program itself (it broadcasts as it starts):
#   netns_program_computer 10.232.0.1/24   # skips unless bin/pellora is built
#   netns_program_start "the program"      # pid in NETNS_LAST_PID
#   netns_program_fail "what went wrong"   # with the program's log

# netns_program_computer ADDR/PREFIX: skips unless
# $PELLORA_BINARY_DIR/bin/pellora (NETNS_PROGRAM) is built and namespaces can
# be made; then NETNS_TMP, the computer namespace pc with that address, and
# the program's application and lock folders ($NETNS_TMP/app and
# $NETNS_TMP/locks) exported for it with the offscreen platform.
netns_program_computer() {
    NETNS_PROGRAM=${PELLORA_BINARY_DIR:?}/bin/pellora
    [[ -x $NETNS_PROGRAM ]] || netns_skip "$NETNS_PROGRAM is missing"
    netns_require
    netns_tmpdir
    netns_computer pc "$1"
    mkdir -p "$NETNS_TMP/app" "$NETNS_TMP/locks"
    export PELLORA_APP_DIR=$NETNS_TMP/app PELLORA_LOCK_DIR=$NETNS_TMP/locks QT_QPA_PLATFORM=offscreen
}

# netns_program_fail MESSAGE: fails the script, showing the program's log.
netns_program_fail() {
    echo "FAIL: $*" >&2
    [[ -f $NETNS_TMP/app/log.txt ]] && cat "$NETNS_TMP/app/log.txt" >&2
    exit 1
}

# netns_program_start WHO: starts the program minimized in the computer
# namespace and waits up to 60 s for its start-up to finish ("app.open" in
# its log); fails with "WHO did not start" otherwise. Its pid is in
# NETNS_LAST_PID.
netns_program_start() {
    netns_bg pc "$NETNS_PROGRAM" minimize
    netns_wait 60 grep -q ' app.open$' "$NETNS_TMP/app/log.txt" || netns_program_fail "$1 did not start"
}

# Writes DIR/smb.conf for a guest share NAS_Public at DIR/share, as a device
# serves it (on both of its ports, 445 and 139: a client that is not told a
# port tries both, and a stopped server must refuse on neither), with every
# state file of smbd kept under DIR. NAMES says what
# the share does with names: mangling (Samba's default 8.3 names, when not
# given), case-sensitive (`case sensitive = yes`) or no-mangling (`mangled
# names = no`); the share's section is the last.
netns_smb_conf() {
    local dir=$1 names=${2:-mangling}
    mkdir -p "$dir/share" "$dir/guest" "$dir/private" "$dir/state/ncalrpc"
    chmod 0777 "$dir/share" "$dir/guest"
    # The guest account reaches the plain guest share's folder.
    chmod 0755 "$dir"
    cat > "$dir/smb.conf" <<CONF
[global]
  server role = standalone server
  map to guest = Bad User
  guest account = nobody
  smb ports = 445 139
  disable netbios = yes
  load printers = no
  printcap name = /dev/null
  pid directory = $dir/state
  lock directory = $dir/state
  state directory = $dir/state
  cache directory = $dir/state
  private dir = $dir/private
  ncalrpc dir = $dir/state/ncalrpc
  log file = $dir/smbd.log
  server min protocol = SMB2
# A plain guest share: guests welcome, each login as itself (no forced
# user), the files the guest account's.
[NAS_Guest]
  path = $dir/guest
  guest ok = yes
  read only = no
[NAS_Public]
  path = $dir/share
  guest ok = yes
  guest only = yes
  read only = no
  force user = root
CONF
    case $names in
        mangling) ;;
        case-sensitive) echo "  case sensitive = yes" >> "$dir/smb.conf" ;;
        no-mangling) echo "  mangled names = no" >> "$dir/smb.conf" ;;
        *) echo "netns: no such share names: $names" >&2; return 1 ;;
    esac
}
