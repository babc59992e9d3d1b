#pragma once
// Text files that come from outside the program (language files, settings,
// the kernel's tables) read whole, within limits of their own. The size a
// file reports proves nothing: a link to a /proc file reports 0 bytes and
// may never end, and a file may grow while it is read. So a reader counts
// what it reads and stops one byte past its limit, and a line longer than
// any its format holds ends the reading too.
#include <cstddef>
#include <string>

namespace rb {

struct TextLimits {
    std::size_t maxBytes;      // a file larger than this is refused
    std::size_t maxLineBytes;  // a line longer than this (LF, CR or CR LF ends one) is refused
};

struct BoundedText {
    std::string bytes;  // the whole file, when it was read
    // Why the file was not read, in words for a log line ("it is a named
    // pipe", "it is larger than 1048576 bytes"); empty when it was.
    std::string refusal;
    int error = 0;  // the errno of a failed open or read, else 0
    bool ok() const { return refusal.empty(); }
};

// Opens the file without waiting on a FIFO or a device (and, without
// followLinks, without following a link: a link then fails with ELOOP),
// refuses anything but a regular file, and reads it within the limits.
BoundedText ReadBoundedText(const std::string& path, const TextLimits& limits, bool followLinks = true);

// Reads an open descriptor from its position within the limits, for a
// caller that checked what it opened itself. The descriptor stays open.
BoundedText ReadBoundedText(int fd, const TextLimits& limits);

}  // namespace rb
