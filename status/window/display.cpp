/*
 * Probes before Qt starts whether a display can be reached, so that reachablePlatform can name a
 * "-platform" value instead of letting Qt abort, and helps a later start hand focus to the
 * existing window. Each candidate's name, the part before any ':', is dispatched either to a trial
 * X11 connection or to a Wayland socket connect plus a check for Qt's Wayland plugin. bringToFront
 * uses the running X11 connection: it asks a window manager when one advertises itself on the root
 * window, else it restacks and focuses the window directly. prepareActivation acts only when the
 * running platform is Wayland.
 */
#include "window/display.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

#include <QGuiApplication>
#include <QLibraryInfo>
#include <QWidget>
#include <xcb/xcb.h>

#include "window/activation_token.h"

namespace velm {

namespace {

// An unset variable and an empty one both come back as "", so callers test only for empty.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

bool x11Reachable() {
    int screen = 0;
    // xcb_connect returns a connection object even on failure, so it is checked for an error and
    // then always disconnected.
    xcb_connection_t* connection = xcb_connect(nullptr, &screen);
    const bool ok = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return ok;
}

bool waylandPluginInstalled() {
    const std::filesystem::path platforms =
        QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString() + "/platforms";
    // The error_code overload makes a missing directory end the loop at once, giving false instead
    // of throwing.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(platforms, error)) {
        if (entry.path().filename().string().starts_with("libqwayland")) return true;
    }
    return false;
}

bool waylandReachable() {
    std::string socketPath = env("WAYLAND_DISPLAY");
    // A relative socket name such as the default "wayland-0" lives in XDG_RUNTIME_DIR; without
    // that directory it cannot be found.
    if (socketPath.empty()) socketPath = "wayland-0";
    if (socketPath.front() != '/') {
        const std::string runtimeDir = env("XDG_RUNTIME_DIR");
        if (runtimeDir.empty()) return false;
        socketPath = runtimeDir + "/" + socketPath;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, which the memcpy of size() + 1 copies, so a
    // path that fills it is refused rather than truncated.
    if (socketPath.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    // The plugin directory is scanned only after the connect succeeded.
    return ok && waylandPluginInstalled();
}

bool platformReachable(const std::string& entry) {
    // With no ':', find gives npos and the whole entry is kept: "wayland-egl" goes to
    // waylandReachable, "xcb:opt" to x11Reachable.
    const std::string name = entry.substr(0, entry.find(':'));
    if (name == "xcb") return x11Reachable();
    if (name.starts_with("wayland")) return waylandReachable();
    // An empty name, as from "a;;b" or ":opt", is never reachable.
    return !name.empty();  // offscreen, vnc, eglfs and the like need no desktop session
}

// A failed request leaves reply null and gives XCB_ATOM_NONE; the reply is malloc'd by xcb, hence
// std::free.
xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t result = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return result;
}

bool windowManagerRunning(xcb_connection_t* connection, xcb_window_t root) {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection,
        xcb_get_property(connection, 0, root, atom(connection, "_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 0, 1),
        nullptr);
    const bool running = reply != nullptr && xcb_get_property_value_length(reply) > 0;
    std::free(reply);
    return running;
}

}  // namespace

void bringToFront(QWidget* window) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (window == nullptr || x11 == nullptr) return;
    xcb_connection_t* connection = x11->connection();
    const auto id = static_cast<xcb_window_t>(window->winId());
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;

    if (windowManagerRunning(connection, root)) {
        // Source 2 (a pager or task bar) with the current time: the request of the user.
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = id;
        message.type = atom(connection, "_NET_ACTIVE_WINDOW");
        message.data.data32[0] = 2;
        message.data.data32[1] = XCB_CURRENT_TIME;
        // Sent to the root with the substructure masks so that the window manager, not the window,
        // receives it.
        xcb_send_event(connection, 0, root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&message));
    } else {
        const uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(connection, id, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        xcb_set_input_focus(connection, XCB_INPUT_FOCUS_PARENT, id, XCB_CURRENT_TIME);
    }
    // The requests sit in xcb's buffer until flushed; nothing here waits for a reply that would
    // send them.
    xcb_flush(connection);
}

void prepareActivation(const std::string& token) {
    if (!QGuiApplication::platformName().startsWith(QStringLiteral("wayland"))) return;
    // When no new token can be had either, the variable is left as it was.
    const std::string spent = token.empty() ? newActivationToken() : token;
    // Qt's Wayland window takes the token from here when it is next asked to activate.
    if (!spent.empty()) qputenv("XDG_ACTIVATION_TOKEN", QByteArray::fromStdString(spent));
}

std::optional<std::string> reachablePlatform() {
    std::vector<std::string> candidates;
    if (const std::string chosen = env("QT_QPA_PLATFORM"); !chosen.empty()) {
        std::istringstream list(chosen);
        // "wayland;xcb" yields two candidates tried in order; the first reachable entry is
        // returned whole, options included.
        for (std::string entry; std::getline(list, entry, ';');) candidates.push_back(entry);
    } else {
        // Wayland is tried first only when a Wayland session is advertised; xcb is always the last
        // resort.
        if (!env("WAYLAND_DISPLAY").empty()) candidates.emplace_back("wayland");
        candidates.emplace_back("xcb");
    }
    for (const std::string& candidate : candidates) {
        if (platformReachable(candidate)) return candidate;
    }
    return std::nullopt;
}

}  // namespace velm
