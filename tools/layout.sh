#!/usr/bin/env bash
# tools/layout.sh <build folder> <application folder>
#
# Lays the built program out in the application folder: the program, its
# share writer's helper, plugins/fileinfo.so, resources/ and language/. Each
# file is copied under a temporary name beside its place and renamed into it,
# so a program that is running keeps its old file and a broken copy never
# stands under the real name. Nothing else in the folder is touched: the
# user's task database, log.txt and settings.ini stay as they are.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 <build folder> <application folder>" >&2
  exit 2
fi
bin="$1/bin"
app="$2"

if [ ! -x "$bin/pellora" ]; then
  echo "$0: $bin/pellora is not built" >&2
  exit 1
fi

# The folder holds the user's tasks and settings: made for its owner only.
mkdir -p "$(dirname "$app")"
[ -d "$app" ] || mkdir -m 0700 "$app"

# put <source> <path inside the application folder> [mode]
put() {
  local src="$1" dst="$app/$2" mode="${3:-0644}"
  local dir tmp
  dir="$(dirname "$dst")"
  mkdir -p "$dir"
  tmp="$(mktemp "$dir/.$(basename "$dst").XXXXXXXX")"
  if ! { cp "$src" "$tmp" && chmod "$mode" "$tmp" && mv -f "$tmp" "$dst"; }; then
    rm -f "$tmp"
    echo "$0: could not put $2 in place" >&2
    return 1
  fi
}

put "$bin/pellora" pellora 0755
if [ -x "$bin/pellora-smbwriter" ]; then
  put "$bin/pellora-smbwriter" pellora-smbwriter 0755
fi
put "$bin/plugins/fileinfo.so" plugins/fileinfo.so 0755
for d in resources language; do
  [ -d "$bin/$d" ] || continue
  while IFS= read -r -d '' f; do
    put "$f" "$d/${f#"$bin/$d/"}"
  done < <(find "$bin/$d" -type f -print0)
done
