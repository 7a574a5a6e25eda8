/*
 * Lists this namespace's listening Unix sockets through one sock_diag dump and tells which serve X
 * or Wayland displays. listeningSockets sends the request and passes each received datagram to
 * parseDiagReply until a reply carries NLMSG_DONE. It then sets fileIsIt by comparing the kernel's
 * device and inode with an lstat of the bound path. xDisplayServed and isWaylandSocket accept only
 * listeners whose file is still that one.
 */
#include "session/listeners.h"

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

#include "common/unique_fd.h"

namespace velm::helper::session {

namespace {

// The kernel's states, as sock_diag counts them.
constexpr unsigned LISTENING = 1U << 10;  // TCP_LISTEN
// The display number is appended directly, so display 5 is /tmp/.X11-unix/X5.
constexpr const char* X_SOCKETS = "/tmp/.X11-unix/X";

struct Attributes {
    std::optional<std::string> name;
    std::optional<unix_diag_vfs> vfs;
    std::optional<uid_t> uid;
};

// The attributes follow the unix_diag_msg; `left` starts as the message length minus header and
// message, and attributes too short for their type are skipped.
Attributes attributesOf(const nlmsghdr* h) {
    Attributes a;
    const auto* msg = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
    auto* attr = reinterpret_cast<const rtattr*>(msg + 1);
    int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
    for (; RTA_OK(attr, left); attr = RTA_NEXT(attr, left)) {
        const auto* data = static_cast<const char*>(RTA_DATA(attr));
        const std::size_t size = RTA_PAYLOAD(attr);
        if (attr->rta_type == UNIX_DIAG_NAME) {
            // Raw bytes, so an abstract name keeps its leading NUL here.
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
    // Unnamed sockets, and any the kernel reported without an owner, are dropped.
    if (!a.name || a.name->empty() || !a.uid) return std::nullopt;
    Listener l;
    l.uid = *a.uid;
    // An abstract name starts with NUL; it becomes "@name" and gets no file, so it can never count
    // as a display server.
    if ((*a.name)[0] == '\0') {
        l.name = "@" + a.name->substr(1);
    } else {
        // A path name is cut at its first NUL.
        l.name = a.name->substr(0, a.name->find('\0'));
        if (a.vfs) l.file = BoundFile{a.vfs->udiag_vfs_dev, a.vfs->udiag_vfs_ino};
    }
    return l;
}

// The user's own runtime folder, as logind makes it: /run/user/UID, theirs,
// and writable by nobody else.
bool inOwnRuntimeFolder(const Listener& l) {
    const std::string folder = "/run/user/" + std::to_string(l.uid);
    // The name must be the folder, a slash, then a name with no further slash: for uid 1000,
    // /run/user/1000/wayland-0 passes and /run/user/1000/a/wayland-0 fails.
    if (l.name.size() <= folder.size() + 1 || l.name.compare(0, folder.size() + 1, folder + "/") != 0 ||
        l.name.find('/', folder.size() + 1) != std::string::npos)
        return false;
    struct stat st {};
    // 022 rejects a folder writable by group or others.
    return lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == l.uid && (st.st_mode & 022) == 0;
}

}  // namespace

std::optional<std::vector<Listener>> parseDiagReply(std::string_view reply, bool& done) {
    std::vector<Listener> found;
    done = false;
    // The kernel's messages are aligned; a copy keeps them so whatever the caller's buffer.
    std::vector<nlmsghdr> aligned(reply.size() / sizeof(nlmsghdr) + 1);
    std::memcpy(aligned.data(), reply.data(), reply.size());
    const auto* at = reinterpret_cast<const char*>(aligned.data());
    for (std::size_t left = reply.size(); left >= sizeof(nlmsghdr);) {
        const auto* h = reinterpret_cast<const nlmsghdr*>(at);
        // A length shorter than a header or past the remaining bytes ends the parse.
        if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > left) break;
        if (h->nlmsg_type == NLMSG_DONE) {
            done = true;
            return found;
        }
        // A kernel error yields nothing, and the caller discards the whole list.
        if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
        if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY)
            if (auto l = listenerOf(h)) found.push_back(std::move(*l));
        const std::size_t step = NLMSG_ALIGN(h->nlmsg_len);
        // A step reaching the end means this datagram held its last message; `done` stays false
        // unless NLMSG_DONE was seen, so the caller reads another.
        if (step >= left) break;
        at += step;
        left -= step;
    }
    return found;
}

std::optional<BoundFile> socketFileAt(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
    // Encoded as BoundFile expects, major above bit 20: major 8, minor 1 gives 8388609.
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
    // A bit mask of states: bit 10 selects TCP_LISTEN.
    ask.request.udiag_states = LISTENING;
    ask.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_VFS | UDIAG_SHOW_UID;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return std::nullopt;

    std::vector<Listener> found;
    char buffer[32768];
    for (bool done = false; !done;) {
        const ssize_t got = recv(fd.get(), buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        // End of stream or any other receive error discards everything gathered so far.
        if (got <= 0) return std::nullopt;
        auto some = parseDiagReply(std::string_view(buffer, static_cast<std::size_t>(got)), done);
        if (!some) return std::nullopt;
        for (auto& l : *some) {
            l.fileIsIt = l.file && socketFileAt(l.name) == l.file;
            found.push_back(std::move(l));
        }
    }
    return found;
}

std::optional<int> xDisplayServed(const Listener& l) {
    // Only the socket file counts: an abstract name is anyone's to take.
    std::string_view name = l.name;
    if (!l.fileIsIt || !name.starts_with(X_SOCKETS)) return std::nullopt;
    name.remove_prefix(std::strlen(X_SOCKETS));
    // At most five digits, so atoi cannot overflow; a bare "X" or a suffixed name is rejected.
    if (name.empty() || name.size() > 5 || name.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    return std::atoi(std::string(name).c_str());
}

bool isWaylandSocket(const Listener& l) {
    if (!l.fileIsIt || !inOwnRuntimeFolder(l)) return false;
    const std::string base = l.name.substr(l.name.rfind('/') + 1);
    // Files named wayland-*.lock are excluded.
    return base.starts_with("wayland-") && !base.ends_with(".lock");
}

}  // namespace velm::helper::session
