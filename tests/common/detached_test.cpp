#include "common/detached.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "common/unique_fd.h"
#include "process.h"

namespace velm {
namespace {

using namespace std::chrono_literals;

bool gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

int termBlocked() {
    sigset_t now;
    ::sigprocmask(SIG_SETMASK, nullptr, &now);
    return sigismember(&now, SIGTERM);
}

TEST(Detached, RunsApartFromTheCallerAndLeavesNoZombie) {
    test::TempDir dir;
    const std::string facts = dir.path() + "/facts";
    // A pipe end the caller leaves open without close-on-exec: the detached
    // process must not hold on to it.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd leakRead(ends[0]);
    // Far from the numbers the launcher itself uses.
    UniqueFd leakWrite(::fcntl(ends[1], F_DUPFD, 100));
    ::close(ends[1]);
    const int leak = leakWrite.get();
    // A signal the caller holds back must not stay blocked in the new process.
    sigset_t term, before;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &term, &before);

    const bool ready = startDetached(
        [&](const std::function<void(bool)>& tell) {
            std::ofstream(facts) << ::getpid() << ' ' << ::getsid(0) << ' ' << ::getppid() << ' '
                                 << (::fcntl(STDOUT_FILENO, F_GETFD) >= 0) << ' '
                                 << (::fcntl(leak, F_GETFD) >= 0) << ' ' << termBlocked() << std::endl;
            tell(true);
            ::pause();
        },
        3000ms);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    ASSERT_TRUE(ready);

    pid_t pid = 0, sid = 0, parent = 0;
    int stdoutOpen = 0, leakOpen = 1, blocked = 1;
    std::ifstream(facts) >> pid >> sid >> parent >> stdoutOpen >> leakOpen >> blocked;
    ASSERT_GT(pid, 0);
    EXPECT_NE(sid, ::getsid(0)) << "still in the caller's session";
    EXPECT_NE(parent, ::getpid());
    EXPECT_EQ(stdoutOpen, 1) << "standard output should be /dev/null, not closed";
    EXPECT_EQ(leakOpen, 0) << "the caller's descriptor stayed open";
    EXPECT_EQ(blocked, 0) << "SIGTERM stayed blocked";
    // The intermediate process is reaped; nothing is left for us to wait for.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    ::kill(pid, SIGKILL);
    for (int i = 0; i < 200 && !gone(pid); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gone(pid));
}

TEST(Detached, ReportsABodyThatCannotServe) {
    const struct {
        const char* name;
        std::function<void(const std::function<void(bool)>&)> body;
    } cases[] = {
        {"says not ready", [](const std::function<void(bool)>& tell) { tell(false); }},
        {"ends without a word", [](const std::function<void(bool)>&) {}},
        {"says nothing in time", [](const std::function<void(bool)>&) { ::sleep(2); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(startDetached(c.body, 300ms));
    }
}

}  // namespace
}  // namespace velm
