/*
 * Puts its own Unix socket in front of the compositor's socket and, on one background thread,
 * pairs each accepted client with a new connection to the compositor. Client bytes and passed
 * descriptors reach the compositor as they arrive, while a copy is split into Wayland messages to
 * learn which object ids the client made registries. Compositor bytes wait until they form whole
 * messages; registry global events naming a hidden interface are dropped and the rest go to the
 * client with their descriptors. The destructor ends the loop by writing to the stop pipe and
 * joining the thread.
 */
#include "hiding_proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <list>

#include "desktops/wayland/keeper.h"
#include "procs.h"

namespace velm::test {

std::vector<int> keepersOf(const HeadlessCompositor& compositor) {
    std::vector<int> found;
    for (const pid_t pid : processesUsing(compositor.runtimeDir()))
        if (processName(pid) == helper::desktops::wayland::KEEPER_NAME) found.push_back(pid);
    return found;
}

namespace {

int connectTo(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // A failed socket() and a failed connect() both give -1, and the descriptor is closed only
    // when it was opened.
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// Reads what is there, with the descriptors that came with it; false at the end.
bool receive(int fd, std::string& bytes, std::vector<int>& fds) {
    char buffer[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 28)];
    iovec io{buffer, sizeof buffer};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // MSG_CMSG_CLOEXEC marks each received descriptor close-on-exec before the call returns.
    const ssize_t n = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    // Zero means the peer closed and a negative value means an error; either way `bytes` and `fds`
    // are left untouched and the link is torn down.
    if (n <= 0) return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            // For example, two passed ints give CMSG_LEN(8) - CMSG_LEN(0) = 8 bytes, so count is
            // 2.
            const auto count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int got;
                // memcpy is used because CMSG_DATA need not be aligned for int.
                std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                fds.push_back(got);
            }
        }
    // Appends rather than replaces, so a caller's buffer can build up partial messages across
    // calls.
    bytes.append(buffer, static_cast<std::size_t>(n));
    return true;
}

// Writes all of `bytes`, the descriptors with the first part; false when the peer has gone.
bool send(int fd, const std::string& bytes, std::vector<int>& fds) {
    std::size_t done = 0;
    while (done < bytes.size() || !fds.empty()) {
        iovec io{const_cast<char*>(bytes.data()) + done, bytes.size() - done};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 28)];
        if (!fds.empty()) {
            message.msg_control = control;
            message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
            cmsghdr* c = CMSG_FIRSTHDR(&message);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
        }
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE to the whole
        // test process.
        const ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0) return false;
        // Only after a successful send are the proxy's copies closed; on failure they stay in
        // `fds` for the caller to close.
        for (const int f : fds) close(f);
        fds.clear();
        done += static_cast<std::size_t>(n);
        // With empty `bytes`, one sendmsg carries only the descriptors and the loop stops.
        if (bytes.empty()) break;
    }
    return true;
}

std::uint32_t word(const std::string& bytes, std::size_t at) {
    std::uint32_t w;
    std::memcpy(&w, bytes.data() + at, sizeof w);
    return w;
}

// One client's connection and the compositor's for it.
struct Link {
    int client;
    int server;
    std::string fromClient, fromServer;  // bytes not yet whole messages
    std::vector<int> toClient;           // descriptors that go with the next bytes to the client
    std::set<std::uint32_t> registries;
};

// The whole messages at the front of `buffer`, taken out of it.
std::vector<std::string> wholeMessages(std::string& buffer) {
    std::vector<std::string> messages;
    while (buffer.size() >= 8) {
        // Word 1 holds the size in its upper 16 bits and the opcode in its lower 16, so 0x000c0001
        // is a 12-byte message with opcode 1.
        const std::size_t size = word(buffer, 4) >> 16;
        // A size below 8 cannot hold its own header, so the loop stops and the bytes stay in the
        // buffer.
        if (size < 8 || buffer.size() < size) break;
        messages.push_back(buffer.substr(0, size));
        buffer.erase(0, size);
    }
    return messages;
}

}  // namespace

HidingProxy::HidingProxy(const HeadlessCompositor& compositor, std::set<std::string> hidden)
    : compositorSocket_(compositor.runtimeDir() + "/" + compositor.socket()),
      runtimeDir_(compositor.runtimeDir()),
      hidden_(std::move(hidden)) {
    char dir[] = "/tmp/velm-proxy-XXXXXX";
    // On this early return, path_ stays empty and listener_ stays -1, so ok() is false and the
    // destructor unlinks nothing.
    if (!mkdtemp(dir) || pipe2(stop_, O_CLOEXEC) != 0) return;
    path_ = std::string(dir) + "/wayland-proxy";
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 16) != 0) {
        close(listener_);
        listener_ = -1;
        return;
    }
    // The thread starts last, so run() sees every member already set.
    thread_ = std::thread([this] { run(); });
}

HidingProxy::~HidingProxy() {
    if (thread_.joinable()) {
        (void)!write(stop_[1], "x", 1);
        thread_.join();
    }
    if (listener_ >= 0) close(listener_);
    for (const int fd : stop_)
        if (fd >= 0) close(fd);
    if (!path_.empty()) {
        unlink(path_.c_str());
        // Removes the mkdtemp directory, which is empty once the socket is unlinked.
        rmdir(path_.substr(0, path_.rfind('/')).c_str());
    }
}

std::map<std::string, std::optional<std::string>> HidingProxy::clientEnv() const {
    return {{"WAYLAND_DISPLAY", path_}, {"XDG_RUNTIME_DIR", runtimeDir_}, {"DISPLAY", std::nullopt}};
}

void HidingProxy::run() {
    std::list<Link> links;
    for (;;) {
        // Rebuilt on each pass: index 0 is the stop pipe, 1 is the listener, and each link takes
        // 2+2k and 3+2k in list order, which the loop below relies on.
        std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        for (const auto& l : links) {
            fds.push_back({l.client, POLLIN, 0});
            fds.push_back({l.server, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents) break;
        std::size_t i = 2;
        for (auto l = links.begin(); l != links.end(); i += 2) {
            bool open = true;
            if (fds[i].revents) {
                // Towards the compositor: as it comes; noting which objects are registries.
                std::string bytes;
                std::vector<int> passed;
                // Bytes are forwarded before any parsing; the parse works on a copy appended to
                // fromClient.
                open = receive(l->client, bytes, passed) && send(l->server, bytes, passed);
                for (const int fd : passed) close(fd);
                l->fromClient += bytes;
                for (const auto& m : wholeMessages(l->fromClient))
                    if (word(m, 0) == 1 && (word(m, 4) & 0xffff) == 1) l->registries.insert(word(m, 8));
            }
            if (open && fds[i + 1].revents) {
                // Towards the client: whole messages, without the hidden globals.
                open = receive(l->server, l->fromServer, l->toClient);
                std::string out;
                for (const auto& m : wholeMessages(l->fromServer)) {
                    const bool global = l->registries.count(word(m, 0)) && (word(m, 4) & 0xffff) == 0;
                    // A global event holds the name at offset 8, the string length at 12 and the
                    // string from 16; c_str() stops at the string's terminating NUL.
                    if (global && m.size() > 16 && hidden_.count(std::string(m.c_str() + 16))) continue;
                    out += m;
                }
                // When every message was withheld or none is complete yet, nothing is sent and the
                // descriptors wait in toClient.
                if (open && !out.empty()) open = send(l->client, out, l->toClient);
            }
            if (open) {
                ++l;
                continue;
            }
            for (const int fd : l->toClient) close(fd);
            close(l->client);
            close(l->server);
            // erase returns the next link, while the for header still advances `i` by 2 to match
            // it.
            l = links.erase(l);
        }
        // Accepting after the loop keeps a new link out of this pass's index pairs.
        if (fds[1].revents) {
            const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            const int server = client >= 0 ? connectTo(compositorSocket_) : -1;
            // When the compositor cannot be reached, the client is closed, so it sees end of file.
            if (server >= 0) links.push_back({client, server, {}, {}, {}, {}});
            else if (client >= 0) close(client);
        }
    }
    for (const auto& l : links) {
        for (const int fd : l.toClient) close(fd);
        close(l.client);
        close(l.server);
    }
}

}  // namespace velm::test
