/*
 * Finds the MIT-MAGIC-COOKIE-1 cookie for one numbered X display in an Xauthority file.
 * readAuthorityFile takes the file's bytes under a size bound, and cookieFor walks them with
 * Reader, each entry being a family number followed by four counted strings: address, display
 * number, method name and data. The first entry that fits this host, the display and that method
 * is returned.
 */
#include "xauth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "unique_fd.h"

namespace velm::session {

namespace {

// Address families of Xauthority entries.
constexpr unsigned FAMILY_LOCAL = 256;
constexpr unsigned FAMILY_WILD = 65535;
// The only method libxcb can send as given.
constexpr std::string_view MIT_COOKIE = "MIT-MAGIC-COOKIE-1";

// Reads one big-endian 16-bit number, or one counted string, off the front.
struct Reader {
    std::string_view rest;
    std::optional<unsigned> number() {
        if (rest.size() < 2) return std::nullopt;
        // Two bytes, high first: 0x01 0x00 give 256, the local family.
        const unsigned n = (static_cast<unsigned char>(rest[0]) << 8) | static_cast<unsigned char>(rest[1]);
        rest.remove_prefix(2);
        return n;
    }
    std::optional<std::string_view> counted() {
        const auto n = number();
        // A length past the bytes left means a cut-off entry, and the read fails.
        if (!n || rest.size() < *n) return std::nullopt;
        const std::string_view s = rest.substr(0, *n);
        rest.remove_prefix(*n);
        return s;
    }
};

std::string hostName() {
    char name[256] = {};
    // The buffer starts zeroed and one byte is held back, so the name stays NUL-terminated even if
    // gethostname truncates it.
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

}  // namespace

std::optional<std::string> readAuthorityFile(const std::string& path) {
    if (path.empty()) return std::nullopt;
    // O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps a FIFO from
    // holding up the open before fstat refuses it as not regular.
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<std::size_t>(st.st_size) > XAUTHORITY_LIMIT)
        return std::nullopt;
    // One byte more than the bound is asked for, so a longer file shows as have exceeding the
    // bound.
    std::string bytes(XAUTHORITY_LIMIT + 1, '\0');
    std::size_t have = 0;
    while (have < bytes.size()) {
        const ssize_t got = read(fd.get(), bytes.data() + have, bytes.size() - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    // Grown past the bound since it was looked at.
    if (have > XAUTHORITY_LIMIT) return std::nullopt;
    bytes.resize(have);
    return bytes;
}

std::optional<Cookie> cookieFor(const std::string& contents, int number) {
    const std::string host = hostName();
    const std::string display = std::to_string(number);
    Reader in{contents};
    while (!in.rest.empty()) {
        const auto family = in.number();
        const auto address = in.counted();
        const auto forNumber = in.counted();
        const auto name = in.counted();
        const auto data = in.counted();
        // A truncated entry ends the search with nothing, even when a later one would have
        // matched.
        if (!family || !address || !forNumber || !name || !data) return std::nullopt;
        // Only wildcard entries, or local ones whose address is this machine's host name, count;
        // other families never match.
        const bool thisHost = *family == FAMILY_WILD || (*family == FAMILY_LOCAL && *address == host);
        // An empty number fits every display; otherwise it must equal the decimal text, so display
        // 10 fits "10" but not "1".
        const bool thisDisplay = forNumber->empty() || *forNumber == display;
        if (thisHost && thisDisplay && *name == MIT_COOKIE) return Cookie{std::string(*name), std::string(*data)};
    }
    return std::nullopt;
}

}  // namespace velm::session
