#include "displays.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "unique_fd.h"
#include "xauth.h"
#include "xcb.h"

namespace velm::session {

namespace {

// A lock file holds a pid, a command line a few hundred bytes.
constexpr std::size_t SMALL_FILE = 64 * 1024;

std::vector<std::string> globbed(const std::string& pattern) {
    std::vector<std::string> paths;
    glob_t g{};
    if (glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0) paths.assign(g.gl_pathv, g.gl_pathv + g.gl_pathc);
    globfree(&g);
    std::sort(paths.begin(), paths.end());
    return paths;
}

// At most SMALL_FILE bytes of a file, never waiting on a FIFO.
std::string smallFile(const std::string& path) {
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    std::string text;
    if (!fd) return text;
    char buf[4096];
    while (text.size() < SMALL_FILE) {
        const ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

// The file after "-auth" on the command line of the X server that holds the
// display's lock file.
std::string serverAuthArgument(int number) {
    const std::string lock = smallFile("/tmp/.X" + std::to_string(number) + "-lock");
    char* end = nullptr;
    const long pid = std::strtol(lock.c_str(), &end, 10);
    if (pid <= 0) return {};
    const std::string cmdline = smallFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> argv;
    for (size_t at = 0; at < cmdline.size();) {
        const size_t nul = std::min(cmdline.find('\0', at), cmdline.size());
        argv.push_back(cmdline.substr(at, nul - at));
        at = nul + 1;
    }
    const auto it = std::find(argv.begin(), argv.end(), "-auth");
    if (it == argv.end() || std::next(it) == argv.end()) return {};
    return *std::next(it);
}

XcbConnection working(xcb_connection_t* c) {
    XcbConnection owned(c);
    if (xcb_connection_has_error(c)) owned.reset();
    return owned;
}

// A connection sending `cookie`, or no cookie at all.
XcbConnection connectWith(const std::string& display, const std::optional<Cookie>& cookie) {
    xcb_auth_info_t auth{};
    if (cookie) {
        auth.namelen = static_cast<int>(cookie->name.size());
        auth.name = const_cast<char*>(cookie->name.data());
        auth.datalen = static_cast<int>(cookie->data.size());
        auth.data = const_cast<char*>(cookie->data.data());
    }
    return working(velm::connectQuietly(display.c_str(), nullptr, &auth));
}

}  // namespace

std::optional<int> localDisplayNumber(const std::string& display) {
    const size_t colon = display.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    const std::string host = display.substr(0, colon);
    if (!host.empty() && host != "unix") return std::nullopt;
    const char* digits = display.c_str() + colon + 1;
    if (*digits < '0' || *digits > '9') return std::nullopt;
    char* end = nullptr;
    const long n = std::strtol(digits, &end, 10);
    if ((*end != '\0' && *end != '.') || n > 65535) return std::nullopt;
    return static_cast<int>(n);
}

bool xOpensAsCaller(const std::string& display) {
    return working(velm::connectQuietly(display.c_str(), nullptr)) != nullptr;
}

bool socketAnswers(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return fd && connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

std::vector<std::string> xauthorityCandidates(const std::string& display, const std::vector<std::string>& first,
                                              const std::string& runtimeDir, const std::string& home) {
    std::vector<std::string> all = first;
    if (!runtimeDir.empty()) {
        all.push_back(runtimeDir + "/gdm/Xauthority");
        for (const auto& f : globbed(runtimeDir + "/.mutter-Xwaylandauth.*")) all.push_back(f);
        for (const auto& f : globbed(runtimeDir + "/xauth_*")) all.push_back(f);
    }
    if (const auto number = localDisplayNumber(display)) all.push_back(serverAuthArgument(*number));
    if (!home.empty()) all.push_back(home + "/.Xauthority");

    std::vector<std::string> candidates;
    for (const auto& f : all)
        if (!f.empty() && std::find(candidates.begin(), candidates.end(), f) == candidates.end())
            candidates.push_back(f);
    return candidates;
}

std::optional<ProvenX> provenX(const std::string& display, const std::vector<std::string>& candidates) {
    const auto number = localDisplayNumber(display);
    if (!number) {
        auto c = working(velm::connectQuietly(display.c_str(), nullptr));
        if (!c) return std::nullopt;
        return ProvenX{{}, std::move(c)};
    }
    for (const auto& file : candidates) {
        const auto contents = readAuthorityFile(file);
        const auto cookie = contents ? cookieFor(*contents, *number) : std::nullopt;
        if (!cookie) continue;
        if (auto c = connectWith(display, cookie)) return ProvenX{file, std::move(c)};
    }
    if (auto c = connectWith(display, std::nullopt)) return ProvenX{{}, std::move(c)};
    return std::nullopt;
}

}  // namespace velm::session
