// Stands in for the parts of a GNOME session that GNOME Shell talks to while
// it runs, for a shell started without gnome-session and systemd --user:
//   org.gnome.SessionManager  Setenv, as gnome-session takes DISPLAY,
//                             XAUTHORITY and WAYLAND_DISPLAY from Mutter
//                             and hands them to what it starts; each value
//                             is written to ENVFILE (NAME=VALUE lines, the
//                             shape of `systemctl --user show-environment`)
//                             and into the bus's activation environment.
//   org.freedesktop.systemd1  (with --systemd) StartUnit, answered by a job
//                             that is done at once: the shell starts
//                             gnome-session-x11-services-ready.target before
//                             an on-demand Xwayland takes its first client.
// Prints "ready" once its names are on the session bus.
//
//   velm_test_gnome_session ENVFILE [--systemd]
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

namespace {

struct Session {
    std::string envFile;
    std::map<std::string, std::string> env;
    std::uint32_t jobs = 0;
};

void writeEnv(const Session& s) {
    const std::string part = s.envFile + ".part";
    {
        std::ofstream out(part, std::ios::trunc);
        for (const auto& [name, value] : s.env) out << name << '=' << value << '\n';
    }
    std::rename(part.c_str(), s.envFile.c_str());
}

int setenvMethod(sd_bus_message* m, void* data, sd_bus_error*) {
    auto& s = *static_cast<Session*>(data);
    const char *name = nullptr, *value = nullptr;
    if (int r = sd_bus_message_read(m, "ss", &name, &value); r < 0) return r;
    s.env[name] = value;
    writeEnv(s);
    // As gnome-session does: what the bus starts from now on has it too.
    sd_bus* bus = sd_bus_message_get_bus(m);
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus, &call, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "UpdateActivationEnvironment") >= 0) {
        sd_bus_message_append(call, "a{ss}", 1, name, value);
        sd_bus_call_async(bus, nullptr, call, nullptr, nullptr, 0);
        sd_bus_message_unref(call);
    }
    return sd_bus_reply_method_return(m, "");
}

int startUnit(sd_bus_message* m, void* data, sd_bus_error*) {
    auto& s = *static_cast<Session*>(data);
    const char *unit = nullptr, *mode = nullptr;
    if (int r = sd_bus_message_read(m, "ss", &unit, &mode); r < 0) return r;
    const std::uint32_t id = ++s.jobs;
    const std::string job = "/org/freedesktop/systemd1/job/" + std::to_string(id);
    const int r = sd_bus_reply_method_return(m, "o", job.c_str());
    if (r < 0) return r;
    // The reply goes first: the caller looks for its job's end by the path.
    sd_bus_emit_signal(sd_bus_message_get_bus(m), "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                       "JobRemoved", "uoss", id, job.c_str(), unit, "done");
    return r;
}

int subscribe(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

const sd_bus_vtable SESSION_VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Setenv", "ss", "", setenvMethod, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable SYSTEMD_VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("StartUnit", "ss", "o", startUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Subscribe", "", "", subscribe, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("JobRemoved", "uoss", 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: velm_test_gnome_session ENVFILE [--systemd]\n");
        return 2;
    }
    Session s{argv[1], {}, 0};
    const bool systemd = argc > 2 && std::strcmp(argv[2], "--systemd") == 0;
    writeEnv(s);
    sd_bus* bus = nullptr;
    if (int r = sd_bus_open_user(&bus); r < 0) {
        std::fprintf(stderr, "velm_test_gnome_session: no session bus: %s\n", std::strerror(-r));
        return 1;
    }
    sd_bus_add_object_vtable(bus, nullptr, "/org/gnome/SessionManager", "org.gnome.SessionManager", SESSION_VTABLE,
                             &s);
    if (systemd)
        sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                                 SYSTEMD_VTABLE, &s);
    for (const char* name : {"org.gnome.SessionManager", systemd ? "org.freedesktop.systemd1" : nullptr}) {
        if (!name) continue;
        if (int r = sd_bus_request_name(bus, name, 0); r < 0) {
            std::fprintf(stderr, "velm_test_gnome_session: cannot own %s: %s\n", name, std::strerror(-r));
            return 1;
        }
    }
    std::puts("ready");
    std::fflush(stdout);
    for (;;) {
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0) break;  // the bus went away: so does the session
        if (r > 0) continue;
        if (sd_bus_wait(bus, UINT64_MAX) < 0) break;
    }
    sd_bus_flush_close_unref(bus);
    return 0;
}
