// The customer's clipboard on a Wayland desktop with data control (sway,
// KWin), which needs no window and no focus, through the ext protocol where
// the compositor has it and the wlroots one otherwise:
//   velm_test_data_control copy [--primary] TYPE=FILE...
// offers every TYPE with the bytes of its FILE at once, prints "copied" once
// the selection is its own, and serves it until another program takes it;
//   velm_test_data_control paste [--primary] DIR
// writes the types the selection offers, one a line, to DIR/types and the
// bytes of the n-th to DIR/n, then prints "pasted";
//   velm_test_data_control types [--primary]
// prints the types the selection offers, one a line, and reads none of them;
//   velm_test_data_control manager [--primary]
// acts as the history tools and Klipper that keep the clipboard alive do: on
// each new selection it reads every type and offers them all itself, unless
// they are what it already offers (its own offer comes back to it too). It
// prints "watching" once it listens, then "re-owned TYPE..." for each copy.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "ext-data-control-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace {

using Items = std::vector<std::pair<std::string, std::string>>;

struct Globals {
    wl_seat* seat = nullptr;
    ext_data_control_manager_v1* ext = nullptr;
    zwlr_data_control_manager_v1* wlr = nullptr;
};

void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
    auto* g = static_cast<Globals*>(data);
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && !g->seat)
        g->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    if (std::strcmp(interface, ext_data_control_manager_v1_interface.name) == 0)
        g->ext = static_cast<ext_data_control_manager_v1*>(
            wl_registry_bind(registry, name, &ext_data_control_manager_v1_interface, 1));
    // Version 2 has the primary selection.
    if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0 && version >= 2)
        g->wlr = static_cast<zwlr_data_control_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 2));
}
void globalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener REGISTRY = {global, globalRemove};

// What one run holds: the items it serves, or the offers it reads.
struct State {
    Items items;
    bool primary = false;
    bool cancelled = false;
    std::vector<std::pair<void*, std::vector<std::string>>> offers;  // every offer announced, with its types
    void* selection = nullptr;                                       // the one the selection is
    void* device = nullptr;                                          // the device listen() made
};

void send(State& s, const char* type, int fd) {
    for (const auto& [t, bytes] : s.items) {
        if (t != type) continue;
        for (std::size_t at = 0; at < bytes.size();) {
            const ssize_t put = write(fd, bytes.data() + at, bytes.size() - at);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) break;
            at += static_cast<std::size_t>(put);
        }
    }
    close(fd);
}

std::vector<std::string>* typesOf(State& s, void* offer) {
    for (auto& [o, types] : s.offers)
        if (o == offer) return &types;
    return nullptr;
}

// The two protocols are alike, request for request; these tie their names to one use.
struct Ext {
    static void serve(State& s, ext_data_control_manager_v1* m, wl_seat* seat) {
        static const ext_data_control_source_v1_listener SOURCE = {
            [](void* d, ext_data_control_source_v1*, const char* type, int32_t fd) { send(*static_cast<State*>(d), type, fd); },
            [](void* d, ext_data_control_source_v1* source) {
                static_cast<State*>(d)->cancelled = true;
                ext_data_control_source_v1_destroy(source);
            }};
        auto* source = ext_data_control_manager_v1_create_data_source(m);
        ext_data_control_source_v1_add_listener(source, &SOURCE, &s);
        for (const auto& [type, bytes] : s.items) ext_data_control_source_v1_offer(source, type.c_str());
        auto* device = s.device ? static_cast<ext_data_control_device_v1*>(s.device)
                                : ext_data_control_manager_v1_get_data_device(m, seat);
        if (s.primary) ext_data_control_device_v1_set_primary_selection(device, source);
        else ext_data_control_device_v1_set_selection(device, source);
    }
    static void listen(State& s, ext_data_control_manager_v1* m, wl_seat* seat) {
        static const ext_data_control_offer_v1_listener OFFER = {[](void* d, ext_data_control_offer_v1* o, const char* type) {
            if (auto* types = typesOf(*static_cast<State*>(d), o)) types->push_back(type);
        }};
        static const ext_data_control_device_v1_listener DEVICE = {
            [](void* d, ext_data_control_device_v1*, ext_data_control_offer_v1* o) {
                static_cast<State*>(d)->offers.push_back({o, {}});
                ext_data_control_offer_v1_add_listener(o, &OFFER, d);
            },
            [](void* d, ext_data_control_device_v1*, ext_data_control_offer_v1* o) {
                if (!static_cast<State*>(d)->primary) static_cast<State*>(d)->selection = o;
            },
            [](void*, ext_data_control_device_v1*) {},
            [](void* d, ext_data_control_device_v1*, ext_data_control_offer_v1* o) {
                if (static_cast<State*>(d)->primary) static_cast<State*>(d)->selection = o;
            }};
        auto* device = ext_data_control_manager_v1_get_data_device(m, seat);
        ext_data_control_device_v1_add_listener(device, &DEVICE, &s);
        s.device = device;
    }
    static void receive(void* offer, const std::string& type, int fd) {
        ext_data_control_offer_v1_receive(static_cast<ext_data_control_offer_v1*>(offer), type.c_str(), fd);
    }
};

struct Wlr {
    static void serve(State& s, zwlr_data_control_manager_v1* m, wl_seat* seat) {
        static const zwlr_data_control_source_v1_listener SOURCE = {
            [](void* d, zwlr_data_control_source_v1*, const char* type, int32_t fd) { send(*static_cast<State*>(d), type, fd); },
            [](void* d, zwlr_data_control_source_v1* source) {
                static_cast<State*>(d)->cancelled = true;
                zwlr_data_control_source_v1_destroy(source);
            }};
        auto* source = zwlr_data_control_manager_v1_create_data_source(m);
        zwlr_data_control_source_v1_add_listener(source, &SOURCE, &s);
        for (const auto& [type, bytes] : s.items) zwlr_data_control_source_v1_offer(source, type.c_str());
        auto* device = s.device ? static_cast<zwlr_data_control_device_v1*>(s.device)
                                : zwlr_data_control_manager_v1_get_data_device(m, seat);
        if (s.primary) zwlr_data_control_device_v1_set_primary_selection(device, source);
        else zwlr_data_control_device_v1_set_selection(device, source);
    }
    static void listen(State& s, zwlr_data_control_manager_v1* m, wl_seat* seat) {
        static const zwlr_data_control_offer_v1_listener OFFER = {[](void* d, zwlr_data_control_offer_v1* o, const char* type) {
            if (auto* types = typesOf(*static_cast<State*>(d), o)) types->push_back(type);
        }};
        static const zwlr_data_control_device_v1_listener DEVICE = {
            [](void* d, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* o) {
                static_cast<State*>(d)->offers.push_back({o, {}});
                zwlr_data_control_offer_v1_add_listener(o, &OFFER, d);
            },
            [](void* d, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* o) {
                if (!static_cast<State*>(d)->primary) static_cast<State*>(d)->selection = o;
            },
            [](void*, zwlr_data_control_device_v1*) {},
            [](void* d, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* o) {
                if (static_cast<State*>(d)->primary) static_cast<State*>(d)->selection = o;
            }};
        auto* device = zwlr_data_control_manager_v1_get_data_device(m, seat);
        zwlr_data_control_device_v1_add_listener(device, &DEVICE, &s);
        s.device = device;
    }
    static void receive(void* offer, const std::string& type, int fd) {
        zwlr_data_control_offer_v1_receive(static_cast<zwlr_data_control_offer_v1*>(offer), type.c_str(), fd);
    }
};

bool writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    return bool(out << bytes);
}

// The bytes of one type of `offer`, read to their end. The compositor's
// events are dispatched meanwhile: the offer may be this program's own, whose
// bytes it sends itself (small ones, that fit the pipe at once).
template <class Flavour>
std::string receive(wl_display* display, void* offer, const std::string& type) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    Flavour::receive(offer, type, fds[1]);
    wl_display_flush(display);
    close(fds[1]);
    std::string bytes;
    char buffer[65536];
    for (;;) {
        pollfd ready[2] = {{fds[0], POLLIN, 0}, {wl_display_get_fd(display), POLLIN, 0}};
        if (poll(ready, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready[1].revents & POLLIN) {
            if (wl_display_dispatch(display) < 0) break;
            wl_display_flush(display);
        }
        if (!(ready[0].revents & (POLLIN | POLLHUP))) continue;
        const ssize_t got = read(fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    close(fds[0]);
    return bytes;
}

// Takes every new selection over with a copy of all its types.
template <class Flavour, class Manager>
int manage(wl_display* display, Manager* manager, wl_seat* seat, State& s) {
    Flavour::listen(s, manager, seat);
    wl_display_roundtrip(display);
    std::puts("watching");
    std::fflush(stdout);
    void* seen = nullptr;
    for (;;) {
        // The types of an offer come before the selection event that names it.
        if (s.selection && s.selection != seen) {
            void* offer = seen = s.selection;
            const auto* listed = typesOf(s, offer);
            const std::vector<std::string> types = listed ? *listed : std::vector<std::string>{};
            Items got;
            for (const auto& type : types) got.emplace_back(type, receive<Flavour>(display, offer, type));
            // A newer selection came while reading: that one is what counts.
            if (s.selection != offer) continue;
            if (!got.empty() && got != s.items) {
                s.items = std::move(got);
                Flavour::serve(s, manager, seat);
                wl_display_flush(display);
                std::string line = "re-owned";
                for (const auto& [type, bytes] : s.items) line += " " + type;
                std::puts(line.c_str());
                std::fflush(stdout);
            }
            continue;
        }
        if (wl_display_dispatch(display) < 0) return 1;
    }
}

enum class Mode { copy, paste, types, manager };

template <class Flavour, class Manager>
int run(wl_display* display, Manager* manager, wl_seat* seat, State& s, Mode mode, const std::string& dir) {
    if (mode == Mode::manager) return manage<Flavour>(display, manager, seat, s);
    if (mode == Mode::copy) {
        Flavour::serve(s, manager, seat);
        wl_display_roundtrip(display);
        std::puts("copied");
        std::fflush(stdout);
        while (!s.cancelled && wl_display_dispatch(display) >= 0) {
        }
        return 0;
    }
    Flavour::listen(s, manager, seat);
    // The device announces the current selections, then their types arrive.
    wl_display_roundtrip(display);
    wl_display_roundtrip(display);
    std::string list;
    // Copies: reading dispatches events, which may announce other offers.
    void* offer = s.selection;
    if (const auto* listed = offer ? typesOf(s, offer) : nullptr) {
        const std::vector<std::string> types = *listed;
        int n = 0;
        for (const auto& type : types) {
            list += type + "\n";
            if (mode == Mode::paste) writeFile(dir + "/" + std::to_string(n++), receive<Flavour>(display, offer, type));
        }
    }
    if (mode == Mode::types) {
        std::fputs(list.c_str(), stdout);
        return 0;
    }
    writeFile(dir + "/types", list);
    std::puts("pasted");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);  // a reader may stop reading early
    std::vector<std::string> words(argv + 1, argv + argc);
    const Mode mode = words.empty()           ? Mode::copy
                      : words[0] == "paste" ? Mode::paste
                      : words[0] == "types" ? Mode::types
                      : words[0] == "manager" ? Mode::manager
                                            : Mode::copy;
    const bool paste = mode != Mode::copy;
    if (words.empty() || (words[0] != "copy" && !paste)) {
        std::fputs("usage: velm_test_data_control copy [--primary] TYPE=FILE... | paste [--primary] DIR\n"
                   "       | types [--primary] | manager [--primary]\n",
                   stderr);
        return 2;
    }
    words.erase(words.begin());
    State s;
    if (!words.empty() && words[0] == "--primary") {
        s.primary = true;
        words.erase(words.begin());
    }
    std::string dir;
    if (mode == Mode::paste) {
        if (words.size() != 1) return 2;
        dir = words[0];
    } else if ((mode == Mode::types || mode == Mode::manager) && !words.empty()) {
        return 2;
    }
    for (const auto& word : paste ? std::vector<std::string>{} : words) {
        const auto eq = word.rfind('=');  // a type may hold one (charset=utf-8)
        std::ifstream in(eq == std::string::npos ? "" : word.substr(eq + 1), std::ios::binary);
        if (eq == std::string::npos || eq == 0 || !in) {
            std::fprintf(stderr, "data_control: cannot use %s\n", word.c_str());
            return 2;
        }
        s.items.emplace_back(word.substr(0, eq), std::string(std::istreambuf_iterator<char>(in), {}));
    }
    wl_display* display = wl_display_connect(nullptr);
    if (!display) return 1;
    Globals g;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &REGISTRY, &g);
    wl_display_roundtrip(display);
    int status = 1;
    if (g.seat && g.ext) status = run<Ext>(display, g.ext, g.seat, s, mode, dir);
    else if (g.seat && g.wlr) status = run<Wlr>(display, g.wlr, g.seat, s, mode, dir);
    else std::fputs("data_control: the compositor offers no data control\n", stderr);
    // Freed, so that a leak check at exit (which skips the flush of stdout) has nothing to say.
    for (const auto& [offer, types] : s.offers) wl_proxy_destroy(static_cast<wl_proxy*>(offer));
    for (void* proxy : {s.device, static_cast<void*>(g.ext), static_cast<void*>(g.wlr), static_cast<void*>(g.seat),
                        static_cast<void*>(registry)})
        if (proxy) wl_proxy_destroy(static_cast<wl_proxy*>(proxy));
    wl_display_disconnect(display);
    return status;
}
