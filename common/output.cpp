#include "common/output.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velm {

Status writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return Error{std::strerror(errno)};
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return Done{};
}

void setKnownSignalDispositions() {
    ::signal(SIGCHLD, SIG_DFL);
    ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace velm
