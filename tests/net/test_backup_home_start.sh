#!/usr/bin/env bash
# The real program's backup side at start-up, inside a computer namespace of
# its own (it broadcasts as it starts):
#  1. without a database it creates one with six tables, Language 0 and one
#     start-up row in the run log;
#  2. a stored Chinese choice is still there after the program is killed;
#  3. an old database without task.QB and Language starts, gains both and
#     keeps every task row.
# Exit 77 when namespaces cannot be made here.
set -euo pipefail
bindir=${PELLORA_BINARY_DIR:?}/bin
source "${PELLORA_SOURCE_DIR:?}/tests/net/netns.sh"
netns_sql_tool
netns_program_computer 10.232.0.1/24
tmp=$NETNS_TMP
fail() { netns_program_fail "$@"; }
sql() { "$NETNS_SQL" "$tmp/app/malvor_backup.db" "$1"; }

# Starts the program, waits for its start-up to finish and kills it hard.
run_once() {
    rm -f "$tmp/app/log.txt"
    netns_program_start "the program"
    local pid=$NETNS_LAST_PID
    kill -9 "$pid"
    wait "$pid" 2>/dev/null || true
}

fresh_app() {
    rm -rf "$tmp/app" "$tmp/locks"
    mkdir -p "$tmp/app" "$tmp/locks"
    cp -r "$bindir/resources" "$bindir/language" "$tmp/app/"
}

# 1. First start.
fresh_app
run_once
tables=$(sql "select name from sqlite_master where type='table' order by rowid" | tr '\n' ' ')
[[ $tables == "schedule t_log task task_queue Config Language " ]] || fail "tables: $tables"
[[ $(sql "select lan_id from Language" | tr '\n' ' ') == "0 " ]] || fail "Language is not 0"
[[ $(sql "select count(*) from t_log where mesg like 'Pellora startup at %'") == 1 ]] || fail "start-up rows"

# 2. A stored Chinese choice survives a kill.
sql "update Language set lan_id=1"
run_once
[[ $(sql "select lan_id from Language" | tr '\n' ' ') == "1 " ]] || fail "the Chinese choice was lost"

# 3. An old database.
fresh_app
sql "
create table schedule(t_id integer, monthday integer, weekday integer, start_hour integer, enabled boolean);
create table t_log(t_id integer, log_time timestamp, mesg text, err_code integer);
create table task(t_id integer, t_name text, t_src text, t_dst text, create_time timestamp, modify_time timestamp,
  Last_state text, comments text, excluded_extensions text, incr boolean, Last_backup_time timestamp);
create table task_queue(t_id integer, queue_time timestamp, mode text);
create table Config(d_key string, d_val string);
insert into task(t_id,t_name,t_src,t_dst,Last_state,incr) values(4,'Photos','/nowhere/a','/nowhere/b','New','True');
insert into task(t_id,t_name,t_src,t_dst,Last_state,incr) values(5,'Mail','/nowhere/m','/nowhere/n','New','False');
"
run_once
[[ $(sql "select count(*) from pragma_table_info('task') where name='QB'") == 1 ]] || fail "no QB column"
[[ $(sql "select lan_id from Language" | tr '\n' ' ') == "0 " ]] || fail "no Language row"
[[ $(sql "select t_name from task order by t_id" | tr '\n' ' ') == "Photos Mail " ]] || fail "task rows lost"
echo "PASS"
