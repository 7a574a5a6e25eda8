#include "keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "connection.h"
#include "data_control.h"
#include "fd.h"

namespace velm::wayland {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds START_LIMIT{3000};
constexpr milliseconds ANSWER_LIMIT{2000};
// How long one wait for the compositor's events lasts before it looks again.
constexpr std::chrono::hours IDLE{1};

void keep(const std::vector<std::pair<helper::Selection, std::string>>& texts,
          const std::function<void(bool)>& ready) {
    prctl(PR_SET_NAME, KEEPER_NAME);
    auto connection = Connection::open(ANSWER_LIMIT);
    if (!connection) return ready(false);
    auto* seat = static_cast<wl_seat*>(connection->bind(wl_seat_interface, 1));
    auto control = DataControl::open(*connection, seat);
    if (!control) return ready(false);
    for (const auto& [which, text] : texts) control->offer(which, text);
    if (!connection->roundtrip(ANSWER_LIMIT)) return ready(false);
    ready(!control->nothingOffered());
    while (!control->nothingOffered() && !connection->broken())
        connection->dispatchUntil([&] { return control->nothingOffered(); }, Clock::now() + IDLE);
}

}  // namespace

bool startClipboardKeeper(const std::vector<std::pair<helper::Selection, std::string>>& texts) {
    if (texts.empty()) return true;
    Pipe pipe = makePipe();
    if (!pipe.read) return false;
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        // Double fork: the keeper is orphaned at once and adopted, so it never
        // becomes our zombie; its own session keeps it from our terminal.
        pipe.read.reset();
        setsid();
        if (fork() == 0) {
            // Only the answer pipe stays open: the helper's display lock, for
            // one, must go with the helper.
            dup2(pipe.write.get(), 3);
            close_range(4, ~0U, 0);
            const int null = open("/dev/null", O_RDWR);
            for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
            if (null > 3) close(null);
            for (const int sig : {SIGTERM, SIGINT}) signal(sig, SIG_DFL);
            for (const int sig : {SIGHUP, SIGPIPE}) signal(sig, SIG_IGN);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            keep(texts, [](bool ok) {
                writeAll(3, ok ? "1" : "0");
                close(3);
            });
            _exit(0);
        }
        _exit(0);
    }
    pipe.write.reset();
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    char answer = '0';
    const auto deadline = Clock::now() + START_LIMIT;
    for (;;) {
        const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd pfd{pipe.read.get(), POLLIN, 0};
        const int n = poll(&pfd, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || read(pipe.read.get(), &answer, 1) >= 0 || errno != EINTR) break;
    }
    return answer == '1';
}

}  // namespace velm::wayland
