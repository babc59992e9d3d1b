#!/bin/sh
# Runs a program of a sanitizer build (-DPELLORA_SANITIZE=address or thread)
# with the runtime options the suite uses: a finding fails the program, and
# findings inside Qt and the system libraries, which are not instrumented,
# are suppressed (the .supp files beside this script). Options set by the
# caller are added after these, so they can be changed; the suppressions stay.
#   tests/sanitizers/run.sh build-asan/tests/test_rbframework --gtest_filter='Thread*'
here=$(cd "$(dirname "$0")" && pwd)
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:strict_init_order=1:check_initialization_order=1:detect_stack_use_after_return=0:suppressions=$here/asan.supp${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$here/ubsan.supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
# ThreadSanitizer writes its reports to files of their own, for the program
# and for every program started under these options (the share writer's
# helpers, whose exit status nobody reads, and the programs the network
# scripts start and kill): any report fails the run at its end, shown there.
reports=$(mktemp -d "${TMPDIR:-/tmp}/pellora-tsan.XXXXXX") || exit 1
trap 'rm -rf "$reports"' EXIT
export TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1:suppressions=$here/tsan.supp:log_path=$reports/report${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
"$@"
rc=$?
for f in "$reports"/report.*; do
    [ -e "$f" ] || continue
    cat "$f" >&2
    [ "$rc" -ne 0 ] || rc=66
done
exit "$rc"
