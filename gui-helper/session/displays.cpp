#include "displays.h"

#include <glob.h>
#include <pwd.h>
#include <sys/stat.h>
#include <wayland-client-core.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "xcb.h"

namespace velm::session {

namespace {

bool isFile(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> globbed(const std::string& pattern) {
    std::vector<std::string> paths;
    glob_t g{};
    if (glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0)
        paths.assign(g.gl_pathv, g.gl_pathv + g.gl_pathc);
    globfree(&g);
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The file after "-auth" on the command line of the X server that holds the
// display's lock file.
std::string serverAuthArgument(int number) {
    const std::string lock = fileText("/tmp/.X" + std::to_string(number) + "-lock");
    char* end = nullptr;
    const long pid = std::strtol(lock.c_str(), &end, 10);
    if (pid <= 0) return {};
    const std::string cmdline = fileText("/proc/" + std::to_string(pid) + "/cmdline");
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

// Sets XAUTHORITY for the lifetime of the object and puts the old value back.
class AuthorityScope {
public:
    explicit AuthorityScope(const std::string& file) {
        if (const char* old = std::getenv("XAUTHORITY")) old_ = old;
        // An empty file gives libxcb no entry to send, so it connects without a cookie.
        setenv("XAUTHORITY", file.empty() ? "/dev/null" : file.c_str(), 1);
    }
    ~AuthorityScope() {
        if (old_) setenv("XAUTHORITY", old_->c_str(), 1);
        else unsetenv("XAUTHORITY");
    }
    AuthorityScope(const AuthorityScope&) = delete;
    AuthorityScope& operator=(const AuthorityScope&) = delete;

private:
    std::optional<std::string> old_;
};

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

bool xOpens(const std::string& display, const std::string& authFile) {
    const AuthorityScope scope(authFile);
    xcb_connection_t* c = velm::connectQuietly(display.c_str(), nullptr);
    const bool ok = xcb_connection_has_error(c) == 0;
    xcb_disconnect(c);
    return ok;
}

bool waylandOpens(const std::string& path) {
    // A socket left behind by a dead compositor refuses the connection.
    wl_display* d = wl_display_connect(path.c_str());
    if (!d) return false;
    wl_display_disconnect(d);
    return true;
}

std::vector<std::string> xauthorityCandidates(const std::string& display, const std::string& fromSession,
                                              const std::string& runtimeDir, uid_t uid) {
    std::vector<std::string> all{fromSession};
    if (!runtimeDir.empty()) {
        all.push_back(runtimeDir + "/gdm/Xauthority");
        for (const auto& f : globbed(runtimeDir + "/.mutter-Xwaylandauth.*")) all.push_back(f);
        for (const auto& f : globbed(runtimeDir + "/xauth_*")) all.push_back(f);
    }
    if (const auto number = localDisplayNumber(display)) all.push_back(serverAuthArgument(*number));
    if (const passwd* pw = getpwuid(uid); pw && pw->pw_dir) all.push_back(std::string(pw->pw_dir) + "/.Xauthority");

    std::vector<std::string> candidates;
    for (const auto& f : all)
        if (isFile(f) && std::find(candidates.begin(), candidates.end(), f) == candidates.end())
            candidates.push_back(f);
    return candidates;
}

std::optional<std::string> provenXauthority(const std::string& display, const std::vector<std::string>& candidates) {
    for (const auto& file : candidates)
        if (xOpens(display, file)) return file;
    if (xOpens(display, "")) return std::string();
    return std::nullopt;
}

}  // namespace velm::session
