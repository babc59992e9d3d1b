#pragma once
// The file layer under every database connection of the program.

struct sqlite3_vfs;

namespace rb {

// The name of the VFS the program's connections open their files with
// (registered on first use). It is SQLite's own default VFS, locks and
// shared memory included, with one difference: each frame that a commit
// appends to a write-ahead log reaches the file as one write (its 24-byte
// header and its page together) where SQLite writes it as two. The bytes
// on the file, their order and the moment they are there (before the
// commit makes the frame visible to readers, and before it returns) are
// the same.
const char* DatabaseVfsName();

// Tests: the layer stands on `base` (nullptr: SQLite's default VFS) for the
// files opened from now on, e.g. on a VFS that fails a chosen call. Call it
// while no connection of the program is being opened.
void SetDatabaseVfsBase(sqlite3_vfs* base);

}  // namespace rb
