// Prints, one "key=value" per line, what the session finder finds, for the
// tests that run it inside a prepared view: the customer (customer.*), who
// this process is once it has become the customer (self.*), then the session.
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "session.h"

using namespace velm::session;

namespace {

void line(const char* key, const std::string& value) { std::printf("%s=%s\n", key, value.c_str()); }

void showSelf() {
    uid_t r = 0, e = 0, s = 0;
    getresuid(&r, &e, &s);
    gid_t gr = 0, ge = 0, gs = 0;
    getresgid(&gr, &ge, &gs);
    gid_t groups[64];
    const int n = getgroups(64, groups);
    std::string list;
    for (int i = 0; i < n; ++i) list += (i ? "," : "") + std::to_string(groups[i]);
    line("self.uids", std::to_string(r) + "," + std::to_string(e) + "," + std::to_string(s));
    line("self.gids", std::to_string(gr) + "," + std::to_string(ge) + "," + std::to_string(gs));
    line("self.groups", list);
    for (const char* name : {"HOME", "USER", "LOGNAME", "XDG_RUNTIME_DIR"}) {
        const char* v = std::getenv(name);
        line((std::string("self.") + name).c_str(), v ? v : "(unset)");
    }
}

}  // namespace

int main() {
    const Environment env = currentEnvironment();
    const CustomerFinding who = findCustomer(env);
    if (!who.customer) {
        line("why", who.why);
        return 1;
    }
    const Customer& c = *who.customer;
    line("customer.uid", std::to_string(c.uid));
    line("customer.session", c.sessionId);
    line("customer.display", c.display);
    line("customer.wayland", c.waylandSocket);
    if (!becomeCustomer(c)) {
        line("why", "cannot become the customer");
        return 1;
    }
    showSelf();
    const Finding f = findSession(env, c);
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
    return 0;
}
