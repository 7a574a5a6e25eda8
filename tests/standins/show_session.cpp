// Prints, one "key=value" per line, what the session finder finds, for the
// tests that run it inside a prepared view: the customer (customer.*), who
// the process that looks at the session is (self.*), then the session. Run
// as root for another user, the looking is done by a fresh image of this
// program that is the customer, as the helper does it.
//   velm-test-show-session relay TEXT   root's relay of such a child that
//                                       writes one line holding the
//                                       descriptors it has and TEXT: the
//                                       line as root passes it on, and how
//                                       the child ended
//   velm-test-show-session flood [away] the same for a child that leaves a
//                                       process of its own (with "away", in
//                                       a session of its own) writing to its
//                                       streams for ever, and ends
#include <dirent.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/output.h"
#include "common/utf8.h"
#include "session/customer_child.h"
#include "session/session.h"

using namespace velm::helper::session;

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

// This process's descriptors, by number.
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

int showSession(const Environment& env, const Customer& c) {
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

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && argv[1] == CUSTOMER_MODE) {
        const auto request = takeRequest();
        if (!request) return 2;
        if (!request->args.empty() && request->args[0] == "relay") {
            std::printf("fds=%s said=%s\n", openDescriptors().c_str(), request->args.at(1).c_str());
            return 3;
        }
        if (!request->args.empty() && request->args[0] == "flood") {
            std::printf("flooding\n");
            std::fflush(stdout);
            if (fork() == 0) {
                if (request->args.size() > 1) setsid();
                std::string junk(65536, 'x');
                for (;;) {
                    if (write(1, junk.data(), junk.size()) < 0 || write(2, junk.data(), junk.size()) < 0) _exit(0);
                }
            }
            return 0;
        }
        return showSession(currentEnvironment(), request->customer);
    }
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
    if (geteuid() != 0 || c.uid == 0) return showSession(env, c);

    const velm::Account account = velm::lookUpAccount(c.uid);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    const auto started = Clock::now();
    auto child = CustomerChild::start(account, {"velm-test-show-session", std::string(CUSTOMER_MODE)},
                                      customerEnvironment(account, env, c), encodeRequest({c, args}));
    if (!child) {
        line("why", child.error());
        return 1;
    }
    const bool relay = !args.empty() && (args[0] == "relay" || args[0] == "flood");
    // The finder's own lines pass whole; a relayed line as the helper passes it on.
    const auto end = child->relay(Clock::now() + std::chrono::seconds(20),
                                  relay ? std::function<bool(std::string_view)>()
                                        : [](std::string_view bytes) { return velm::writeAll(1, bytes).ok(); });
    if (end.status < 0) return 1;
    if (relay) {
        std::printf("relay.lasted=%s\n", Clock::now() - started < std::chrono::seconds(2) ? "briefly" : "long");
        line("child.line", velm::oneLine(end.out));
        line("child.status", std::to_string(end.status));
        return 0;
    }
    return end.status;
}
