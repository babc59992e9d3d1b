#!/bin/bash
# Runs backup_bench with its work folder on a file system of its own: a new
# ext4 image made with mkfs.ext4's defaults (with its journal, as a desktop's
# disk has it), loop-mounted for the run and removed after. Needs root.
#
# Why: an ext4 without a journal (some virtual machines' root file system)
# will not hand out an inode freed in the last minute or more, and makes
# every new file walk past all of them, reading the inode table as it goes.
# A bench that removes each tool's copy before the next tool's run then
# times the file system's walk more than the tools: each tool pays for the
# files the one before it left, the more so the more threads make files at
# once. On a journalled ext4 that walk is not made.
#
# Usage: bench/on_journalled_ext4.sh path/to/backup_bench
# Environment: BENCH_FS_SIZE (the image's size, 16G), BENCH_FS_DIR (where the
# image is made, /var/tmp); the bench's own variables pass through.
set -euo pipefail
bench=${1:?usage: $0 path/to/backup_bench}
size=${BENCH_FS_SIZE:-16G}
dir=${BENCH_FS_DIR:-/var/tmp}

image=$(mktemp "$dir/pellora-bench-fs-XXXXXX.img")
mnt=$(mktemp -d /tmp/pellora-bench-mnt-XXXXXX)
cleanup() {
    umount "$mnt" 2>/dev/null || true
    rmdir "$mnt" 2>/dev/null || true
    rm -f "$image"
}
trap cleanup EXIT
truncate -s "$size" "$image"
mkfs.ext4 -q -F "$image"
mount -o loop "$image" "$mnt"
grep -q has_journal <(dumpe2fs -h "$image" 2>/dev/null) || echo "warning: the image has no journal" >&2
echo "work folder on a journalled ext4 of $size ($image)"
"$bench" "$mnt/work"
