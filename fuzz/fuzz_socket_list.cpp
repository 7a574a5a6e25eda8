// The kernel's list of listening sockets (sock_diag), whose names any user
// chooses: whatever the reply holds, each listener read from it has a name
// as the kernel gives one, and nothing the reply says alone makes it a
// display.
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "session/listeners.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bool done = false;
    const auto listeners =
        velm::helper::session::parseDiagReply(std::string_view(reinterpret_cast<const char*>(data), size), done);
    if (!listeners) return 0;
    for (const auto& l : *listeners) {
        velm::fuzz::require(!l.name.empty());
        // A path ends at its first NUL; an abstract name ("@...") may hold any byte.
        velm::fuzz::require(l.name[0] == '@' || l.name.find('\0') == std::string::npos);
        // Nothing in a reply proves a file: only a look at the file system does.
        velm::fuzz::require(!l.fileIsIt && !velm::helper::session::xDisplayServed(l) && !velm::helper::session::isWaylandSocket(l));
    }
    return 0;
}
