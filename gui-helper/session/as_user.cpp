#include "as_user.h"

#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "user.h"

namespace velm::session {

namespace {

// Exit status of a child that could not become the user.
constexpr int CANNOT_BECOME_USER = 125;

bool becomeUser(const Session& s, const passwd* pw) {
    if (geteuid() == s.uid && getuid() == s.uid) return true;
    if (geteuid() != 0) return false;
    return dropToUser(s.uid, s.gid, pw ? groupsOf(pw->pw_name, s.gid) : std::vector<gid_t>{s.gid});
}

}  // namespace

std::optional<int> runAsSessionUser(const Session& session, const std::function<int()>& work) {
    // Looked up before the fork: the child only makes system calls it needs.
    const passwd* found = getpwuid(session.uid);
    const std::string name = found && found->pw_name ? found->pw_name : "";
    const std::string home = found && found->pw_dir ? found->pw_dir : "";
    passwd pw{};
    pw.pw_name = const_cast<char*>(name.c_str());

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        if (!becomeUser(session, name.empty() ? nullptr : &pw)) _exit(CANNOT_BECOME_USER);
        // Set after the change of user, which clears it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(CANNOT_BECOME_USER);
        applySession(session);
        if (!home.empty()) setenv("HOME", home.c_str(), 1);
        if (!name.empty()) {
            setenv("USER", name.c_str(), 1);
            setenv("LOGNAME", name.c_str(), 1);
        }
        _exit(work());
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    if (!WIFEXITED(status)) return std::nullopt;
    if (WEXITSTATUS(status) == CANNOT_BECOME_USER) return std::nullopt;
    return WEXITSTATUS(status);
}

}  // namespace velm::session
