#pragma once
// The file layer under every database connection of the program.

namespace rb {

// The name of the VFS the program's connections open their files with
// (registered on first use). It is SQLite's own default VFS, locks and
// shared memory included, with one difference: each frame that a commit
// appends to a write-ahead log reaches the file as one write (its 24-byte
// header and its page together) where SQLite writes it as two. The bytes
// on the file, their order and the moment they are there (before the
// commit makes the frame visible to readers) are the same.
const char* DatabaseVfsName();

}  // namespace rb
