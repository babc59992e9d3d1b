#!/usr/bin/env bash
# tools/layout.sh, as `pellora.sh run` uses it: the program's files are put
# in the application folder by rename, and the user's data beside them is
# never touched. Runs on a build folder of its own; starts nothing.
set -euo pipefail
src="${PELLORA_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}"
layout="$src/tools/layout.sh"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

build="$tmp/build"
mkdir -p "$build/bin/plugins" "$build/bin/resources" "$build/bin/language"
make_build() {  # make_build <version>
  printf '#!/bin/sh\necho %s\n' "$1" >"$build/bin/pellora"
  printf 'helper %s' "$1" >"$build/bin/pellora-smbwriter"
  chmod 755 "$build/bin/pellora" "$build/bin/pellora-smbwriter"
  printf 'plugin %s' "$1" >"$build/bin/plugins/fileinfo.so"
  printf 'picture %s' "$1" >"$build/bin/resources/bg.main.png"
  printf 'english %s' "$1" >"$build/bin/language/en.txt"
}
state() { stat -c '%i %s %Y %a' "$1"; }

# A first run makes the folder, for its owner only.
app="$tmp/data/pellora"
make_build 1
"$layout" "$build" "$app"
[ "$(stat -c %a "$app")" = 700 ] || fail "new application folder is $(stat -c %a "$app"), not 700"
[ "$("$app/pellora")" = 1 ] || fail "program not laid out"
for f in pellora-smbwriter plugins/fileinfo.so resources/bg.main.png language/en.txt; do
  [ -f "$app/$f" ] || fail "$f missing"
done
[ -x "$app/pellora-smbwriter" ] || fail "helper not executable"

# The user's data, as the program leaves it.
printf 'tasks' >"$app/malvor_backup.db"
printf 'log' >"$app/log.txt"
printf 'device_login_id=me\n' >"$app/settings.ini"
chmod 600 "$app/settings.ini"
touch -d '2020-01-02 03:04:05' "$app/malvor_backup.db" "$app/log.txt" "$app/settings.ini"
before=()
for f in malvor_backup.db log.txt settings.ini; do before+=("$(state "$app/$f")"); done
old_program=$(stat -c %i "$app/pellora")
# A program that is running holds its file open: it must keep reading the
# old one.
exec 3<"$app/pellora"

# A rebuild lays out the new program beside the same data.
make_build 2
"$layout" "$build" "$app"
[ "$("$app/pellora")" = 2 ] || fail "program not replaced"
[ "$(cat "$app/plugins/fileinfo.so")" = "plugin 2" ] || fail "plug-in not replaced"
[ "$(cat "$app/resources/bg.main.png")" = "picture 2" ] || fail "resources not replaced"
[ "$(cat "$app/language/en.txt")" = "english 2" ] || fail "language not replaced"
[ "$(stat -c %i "$app/pellora")" != "$old_program" ] || fail "program written over in place, not renamed into place"
grep -q 'echo 1' <&3 || fail "the running program's file changed under it"
exec 3<&-
i=0
for f in malvor_backup.db log.txt settings.ini; do
  [ "$(state "$app/$f")" = "${before[$i]}" ] || fail "$f touched"
  i=$((i + 1))
done
[ "$(cat "$app/malvor_backup.db")" = tasks ] || fail "task database changed"
left=$(find "$app" -name '.*' | wc -l)
[ "$left" = 0 ] || fail "temporary files left: $(find "$app" -name '.*')"

# Removing the build folder leaves the user's data and the program.
rm -rf "$build"
[ "$(cat "$app/malvor_backup.db")" = tasks ] || fail "task database gone with the build"
[ "$("$app/pellora")" = 2 ] || fail "program gone with the build"

# Without a built program nothing is laid out and the data stays.
if "$layout" "$build" "$app" 2>/dev/null; then fail "laid out a missing build"; fi
[ "$(cat "$app/log.txt")" = log ] || fail "log changed by a failed lay-out"
echo "ok"
