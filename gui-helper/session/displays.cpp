#include "session/displays.h"

#include <fcntl.h>
#include <glob.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "common/read_file.h"
#include "common/unix_socket.h"
#include "common/xauth.h"
#include "common/xcb.h"

namespace velm::helper::session {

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
    return readFile(path, {.limit = SMALL_FILE, .cutAtLimit = true, .followLink = true}).value_or("");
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

}  // namespace

bool socketAnswers(const std::string& path) { return connectUnix(path).valid(); }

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
        auto c = connectRemoteX(display);
        if (!c) return std::nullopt;
        return ProvenX{{}, std::move(c)};
    }
    for (const auto& file : candidates) {
        const auto contents = readAuthorityFile(file);
        const auto cookie = contents ? cookieFor(*contents, *number) : std::nullopt;
        if (!cookie) continue;
        if (auto c = connectLocalX(*number, cookie)) return ProvenX{file, std::move(c)};
    }
    if (auto c = connectLocalX(*number, std::nullopt)) return ProvenX{{}, std::move(c)};
    return std::nullopt;
}

}  // namespace velm::helper::session
