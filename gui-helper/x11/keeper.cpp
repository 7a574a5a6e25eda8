#include "keeper.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "selections.h"

namespace velm::helper::x11 {

namespace {

constexpr auto START_LIMIT = std::chrono::seconds(3);

// The keeper process itself; reports through `ready` and never returns.
[[noreturn]] void runKeeper(int ready, const std::string& display,
                            const std::vector<std::pair<std::string, std::string>>& texts) {
    // Nothing of the helper's may stay open here: not its X connection, and not
    // its standard streams, which a caller may be reading to their end.
    if (ready != 3) {
        dup2(ready, 3);
        close(ready);
        ready = 3;
    }
    close_range(4, ~0U, 0);
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        if (devnull > 3) close(devnull);
    }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    // The helper may have deferred these for itself; the keeper ends on them.
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    if (chdir("/") != 0) _exit(1);

    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(display.c_str(), &screenNumber);
    char result = '0';
    if (!xcb_connection_has_error(c)) {
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
        SelectionServer server(c, it.data->root);
        bool all = true;
        for (const auto& [name, text] : texts) all = server.own(server.atom(name.c_str()), text) && all;
        result = all ? '1' : '0';
        ssize_t put;
        do put = write(ready, &result, 1);
        while (put < 0 && errno == EINTR);
        close(ready);
        // Until every selection has been taken by someone else, or the server is gone.
        if (all) server.serve(Clock::time_point::max(), [&] { return server.idle(); });
    } else {
        ssize_t put;
        do put = write(ready, &result, 1);
        while (put < 0 && errno == EINTR);
    }
    _exit(0);
}

}  // namespace

bool startSelectionKeeper(const std::string& display, const std::vector<std::pair<std::string, std::string>>& texts) {
    if (texts.empty()) return true;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_t child = fork();
    if (child < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (child == 0) {
        // Double fork: the keeper is orphaned at once and adopted, so it never
        // becomes a zombie of ours; setsid detaches it from the terminal.
        close(fds[0]);
        setsid();
        pid_t keeper = fork();
        if (keeper == 0) runKeeper(fds[1], display, texts);
        _exit(keeper < 0 ? 1 : 0);
    }
    close(fds[1]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }

    char result = '0';
    const auto deadline = Clock::now() + START_LIMIT;
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd pfd{fds[0], POLLIN, 0};
        int n = poll(&pfd, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        ssize_t got = read(fds[0], &result, 1);
        if (got < 0 && errno == EINTR) continue;
        break;
    }
    close(fds[0]);
    return result == '1';
}

}  // namespace velm::helper::x11
