#include "listeners.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "unique_fd.h"

namespace velm::session {

namespace {

// The kernel's states, as sock_diag counts them.
constexpr unsigned LISTENING = 1U << 10;  // TCP_LISTEN
constexpr const char* X_SOCKETS = "/tmp/.X11-unix/X";

struct Attributes {
    std::optional<std::string> name;
    std::optional<unix_diag_vfs> vfs;
    std::optional<uid_t> uid;
};

Attributes attributesOf(const nlmsghdr* h) {
    Attributes a;
    const auto* msg = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
    auto* attr = reinterpret_cast<const rtattr*>(msg + 1);
    int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
    for (; RTA_OK(attr, left); attr = RTA_NEXT(attr, left)) {
        const auto* data = static_cast<const char*>(RTA_DATA(attr));
        const std::size_t size = RTA_PAYLOAD(attr);
        if (attr->rta_type == UNIX_DIAG_NAME) {
            a.name.emplace(data, size);
        } else if (attr->rta_type == UNIX_DIAG_VFS && size >= sizeof(unix_diag_vfs)) {
            unix_diag_vfs vfs{};
            std::memcpy(&vfs, data, sizeof vfs);
            a.vfs = vfs;
        } else if (attr->rta_type == UNIX_DIAG_UID && size >= sizeof(std::uint32_t)) {
            std::uint32_t uid = 0;
            std::memcpy(&uid, data, sizeof uid);
            a.uid = uid;
        }
    }
    return a;
}

std::optional<Listener> listenerOf(const nlmsghdr* h) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) return std::nullopt;
    const Attributes a = attributesOf(h);
    if (!a.name || a.name->empty() || !a.uid) return std::nullopt;
    Listener l;
    l.uid = *a.uid;
    if ((*a.name)[0] == '\0') {
        l.name = "@" + a.name->substr(1);
    } else {
        l.name = a.name->substr(0, a.name->find('\0'));
        if (a.vfs) l.file = BoundFile{a.vfs->udiag_vfs_dev, a.vfs->udiag_vfs_ino};
        l.fileIsIt = l.file && socketFileAt(l.name) == l.file;
    }
    return l;
}

}  // namespace

std::optional<BoundFile> socketFileAt(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
    return BoundFile{static_cast<std::uint32_t>((major(st.st_dev) << 20) | minor(st.st_dev)),
                     static_cast<std::uint32_t>(st.st_ino)};
}

std::optional<std::vector<Listener>> listeningSockets() {
    const UniqueFd fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd) return std::nullopt;
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.request.sdiag_family = AF_UNIX;
    ask.request.udiag_states = LISTENING;
    ask.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_VFS | UDIAG_SHOW_UID;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return std::nullopt;

    std::vector<Listener> found;
    alignas(nlmsghdr) char buffer[32768];
    for (;;) {
        const ssize_t got = recv(fd.get(), buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        int left = static_cast<int>(got);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE) return found;
            if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
            if (auto l = listenerOf(h)) found.push_back(std::move(*l));
        }
    }
}

std::optional<int> xDisplayServed(const Listener& l) {
    std::string_view name = l.name;
    if (name.starts_with('@')) name.remove_prefix(1);
    else if (!l.fileIsIt) return std::nullopt;
    if (!name.starts_with(X_SOCKETS)) return std::nullopt;
    name.remove_prefix(std::strlen(X_SOCKETS));
    if (name.empty() || name.size() > 5 || name.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    return std::atoi(std::string(name).c_str());
}

bool isWaylandSocket(const Listener& l) {
    if (!l.fileIsIt) return false;
    const std::string base = l.name.substr(l.name.rfind('/') + 1);
    return base.starts_with("wayland-") && !base.ends_with(".lock");
}

}  // namespace velm::session
