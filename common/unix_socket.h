// Connecting to a local (Unix) stream socket, and learning from the kernel
// who runs the server behind it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "common/unique_fd.h"

namespace velm {

// A connection to the socket file at `path`; invalid when nothing accepts it
// there (or the path is too long for a socket).
UniqueFd connectUnix(const std::string& path);

// The user of the process that made the server end of the connection `fd`,
// as the kernel tells whoever connects. Nothing is sent.
std::optional<uid_t> peerUid(int fd);

// A connection to the socket file at `path` whose server is run by this
// process's user or by root; invalid otherwise.
UniqueFd connectToOwnOrRoots(const std::string& path);

}  // namespace velm
