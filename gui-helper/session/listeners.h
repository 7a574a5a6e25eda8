// The display servers listening on this machine and who runs them, as the
// kernel knows them (sock_diag): the owner of the process behind a socket,
// learnt without connecting to it or reading anything a user wrote.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velm::helper::session {

// The file a path-bound socket was bound to, as the kernel names it.
struct BoundFile {
    std::uint32_t dev = 0;  // major in the top 12 bits, minor below
    std::uint32_t ino = 0;
    friend bool operator==(const BoundFile&, const BoundFile&) = default;
};

// The file at `path` as the kernel would name it, when it is a socket (not
// followed when it is a symbolic link).
std::optional<BoundFile> socketFileAt(const std::string& path);

// One listening Unix stream socket.
struct Listener {
    std::string name;  // the path it is bound to, or "@name" for an abstract one
    uid_t uid = 0;     // the owner of the process that made it
    std::optional<BoundFile> file;  // for a path-bound one
    // A path-bound socket whose file is still the one at that path (no other
    // file has taken its place since).
    bool fileIsIt = false;
};

// Every listening Unix stream socket of this network namespace; nothing when
// the kernel will not list them.
std::optional<std::vector<Listener>> listeningSockets();

// The listeners in one of the kernel's replies (a run of sock_diag messages,
// `fileIsIt` not yet known); `done` is set when the reply ends the list.
// Nothing when the kernel answered with an error.
std::optional<std::vector<Listener>> parseDiagReply(std::string_view reply, bool& done);

// The X display number a listener serves: the socket file /tmp/.X11-unix/X5
// serves display 5. An abstract name, which any user may take, serves none.
std::optional<int> xDisplayServed(const Listener& listener);

// Whether a listener is a Wayland compositor's socket: a file named
// wayland-* in its owner's own runtime folder (/run/user/UID, theirs alone),
// where no one else can have put it.
bool isWaylandSocket(const Listener& listener);

}  // namespace velm::helper::session
