#include "probe/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace velm {

namespace {

// Waits for the socket to become writable within the limit, resuming after
// interruptions with the time that is left. Returns poll's result and events.
int pollWritable(int fd, std::chrono::milliseconds limit, short& events) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd pfd{fd, POLLOUT, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX)));
        if (ready < 0 && errno == EINTR) continue;
        events = pfd.revents;
        return ready;
    }
}

bool connectWithin(int fd, const sockaddr_in& address, std::chrono::milliseconds timeoutMs) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
    // An interrupted connect goes on in the background, like one in progress.
    if (errno != EINPROGRESS && errno != EINTR) return false;

    short events = 0;
    if (pollWritable(fd, timeoutMs, events) < 1) return false;
    if (events & (POLLERR | POLLHUP)) return false;

    int error = -1;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    return error == 0;
}

}  // namespace

bool isDottedIPv4(std::string_view text) {
    // inet_pton reads a C string: a NUL inside would hide the bytes after it.
    if (text.size() >= INET_ADDRSTRLEN || text.find('\0') != std::string_view::npos) return false;
    const std::string terminated(text);
    in_addr address{};
    return ::inet_pton(AF_INET, terminated.c_str(), &address) == 1;
}

bool tcpOpen(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeoutMs) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return false;

    // Close-on-exec: programs started by other threads at this moment must not inherit it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool open = connectWithin(fd, address, timeoutMs);
    ::close(fd);
    return open;
}

std::optional<std::string> tailscaleInterfaceIP() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;

    std::optional<std::string> found;
    for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        in_addr address{};
        std::memcpy(&address, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, sizeof address);
        // Network byte order: the first octet comes first in memory.
        unsigned char octets[4];
        std::memcpy(octets, &address.s_addr, sizeof octets);
        if (octets[0] != 100 || (octets[1] & 0xC0) != 0x40) continue;

        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &address, text, sizeof text) != nullptr) found = std::string(text);
    }
    ::freeifaddrs(list);
    return found;
}

}  // namespace velm
