// Reading a small file whose name or contents another user may have chosen:
// bounded, never waiting on a FIFO or a device, never taking a terminal.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <optional>
#include <string>

namespace velm {

struct FileRead {
    // The most bytes taken.
    std::size_t limit = 0;
    // Past `limit`: no contents at all, or the first `limit` bytes (for the
    // kernel's own files under /proc, which stat cannot size).
    bool cutAtLimit = false;
    // A final symbolic link is followed only when this is set.
    bool followLink = false;
    // Anything but a regular file is refused.
    bool regularOnly = true;
    // `path` is relative to this folder when it is relative.
    int dir = AT_FDCWD;
};

// The file's bytes, or nothing when it cannot be opened or read, or fails `how`.
std::optional<std::string> readFile(const std::string& path, const FileRead& how);

}  // namespace velm
