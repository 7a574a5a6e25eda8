// Prints, one "key=value" per line, what the session finder finds, for the
// tests that run it inside a prepared view: the customer (customer.*), who
// this process is once it has become the customer (self.*), then the session.
//   velm-test-show-session relay TEXT   the same from a child that became the
//                                       customer (the process stays as it is
//                                       and passes the child's output on), with
//                                       TEXT and the descriptors the child holds
#include <grp.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "as_user.h"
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

// The child's descriptors, by number.
std::string openDescriptors() {
    std::string list;
    DIR* d = opendir("/proc/self/fd");
    std::vector<int> fds;
    while (const dirent* e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.') fds.push_back(std::atoi(e->d_name));
    if (d) closedir(d);
    std::sort(fds.begin(), fds.end());
    // The last one is the folder being read.
    if (!fds.empty()) fds.pop_back();
    for (const int fd : fds) list += (list.empty() ? "" : ",") + std::to_string(fd);
    return list;
}

int main(int argc, char** argv) {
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
    std::fflush(stdout);
    if (argc > 2 && std::strcmp(argv[1], "relay") == 0) {
        auto child = CustomerChild::start(c);
        if (!child) return 1;
        if (child->isChild()) {
            showSelf();
            line("child.fds", openDescriptors());
            std::printf("child.said=%s\n", argv[2]);
            std::fflush(stdout);
            _exit(3);
        }
        const auto end = child->relay(std::nullopt);
        line("child.status", end ? std::to_string(end->code) : "none");
        return 0;
    }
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
