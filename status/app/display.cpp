#include "display.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

#include <QLibraryInfo>
#include <xcb/xcb.h>

namespace velm {

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

bool x11Reachable() {
    int screen = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screen);
    const bool ok = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return ok;
}

bool waylandPluginInstalled() {
    const std::filesystem::path platforms =
        QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString() + "/platforms";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(platforms, error)) {
        if (entry.path().filename().string().starts_with("libqwayland")) return true;
    }
    return false;
}

bool waylandReachable() {
    std::string socketPath = env("WAYLAND_DISPLAY");
    if (socketPath.empty()) socketPath = "wayland-0";
    if (socketPath.front() != '/') {
        const std::string runtimeDir = env("XDG_RUNTIME_DIR");
        if (runtimeDir.empty()) return false;
        socketPath = runtimeDir + "/" + socketPath;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok && waylandPluginInstalled();
}

bool platformReachable(const std::string& entry) {
    const std::string name = entry.substr(0, entry.find(':'));
    if (name == "xcb") return x11Reachable();
    if (name.starts_with("wayland")) return waylandReachable();
    return !name.empty();  // offscreen, vnc, eglfs and the like need no desktop session
}

}  // namespace

std::optional<std::string> reachablePlatform() {
    std::vector<std::string> candidates;
    if (const std::string chosen = env("QT_QPA_PLATFORM"); !chosen.empty()) {
        std::istringstream list(chosen);
        for (std::string entry; std::getline(list, entry, ';');) candidates.push_back(entry);
    } else {
        if (!env("WAYLAND_DISPLAY").empty()) candidates.emplace_back("wayland");
        candidates.emplace_back("xcb");
    }
    for (const std::string& candidate : candidates) {
        if (platformReachable(candidate)) return candidate;
    }
    return std::nullopt;
}

}  // namespace velm
