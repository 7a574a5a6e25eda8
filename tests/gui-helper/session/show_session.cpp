// Prints what the session finder finds, one "key=value" per line, for the
// tests that run it inside a prepared view.
//   velm-test-show-session          the finding
//   velm-test-show-session as-user  also the identity and environment of a
//                                   child run as the session's user
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "as_user.h"
#include "session.h"

using namespace velm::session;

namespace {

void line(const char* key, const std::string& value) { std::printf("%s=%s\n", key, value.c_str()); }

int showIdentity() {
    uid_t r = 0, e = 0, s = 0;
    getresuid(&r, &e, &s);
    gid_t gr = 0, ge = 0, gs = 0;
    getresgid(&gr, &ge, &gs);
    gid_t groups[64];
    const int n = getgroups(64, groups);
    std::string list;
    for (int i = 0; i < n; ++i) list += (i ? "," : "") + std::to_string(groups[i]);
    line("child.uids", std::to_string(r) + "," + std::to_string(e) + "," + std::to_string(s));
    line("child.gids", std::to_string(gr) + "," + std::to_string(ge) + "," + std::to_string(gs));
    line("child.groups", list);
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "DISPLAY", "HOME"}) {
        const char* v = std::getenv(name);
        line((std::string("child.") + name).c_str(), v ? v : "");
    }
    std::fflush(stdout);
    return 7;
}

}  // namespace

int main(int argc, char** argv) {
    const Finding f = findSession(currentEnvironment());
    if (!f.session) {
        line("why", f.why);
        return 1;
    }
    const Session& s = *f.session;
    line("type", typeName(s.type));
    line("id", s.id);
    line("uid", std::to_string(s.uid));
    line("gid", std::to_string(s.gid));
    line("display", s.display);
    line("xauthority", s.xauthority);
    line("wayland", s.waylandDisplay);
    line("runtime", s.runtimeDir);
    line("bus", s.busAddress);
    line("current_desktop", s.currentDesktop);
    line("session_desktop", s.sessionDesktop);
    std::fflush(stdout);
    if (argc > 1 && std::strcmp(argv[1], "as-user") == 0) {
        const auto status = runAsSessionUser(s, showIdentity);
        line("child.status", status ? std::to_string(*status) : "none");
    }
    return 0;
}
