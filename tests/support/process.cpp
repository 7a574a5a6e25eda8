/*
 * Starts programs for tests in two ways. runCaptured forks a child with pipes on its three
 * standard streams, then one poll loop feeds its input and collects its output until both output
 * pipes close or the deadline passes, and finally reaps it. Background forks a child into a
 * process group of its own, with arguments and environment built before the fork. Its destructor
 * signals that whole group, and exitStatus reaps the child and sets pid_ to -1, after which the
 * destructor sends nothing.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace velm::test {

namespace {

void closePipe(int p[2]) {
    for (int i = 0; i < 2; ++i)
        if (p[i] >= 0) close(p[i]);
}

}  // namespace

Captured runCaptured(const Launch& launch) {
    int in[2], out[2], err[2];
    // O_CLOEXEC keeps these ends out of programs started later; the dup2 copies at 0, 1 and 2 do
    // not inherit the flag and so survive exec.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");

    std::vector<char*> argv;
    // The pointers borrow launch.argv's strings; argv[0] must be a path, since execv does no PATH
    // lookup.
    for (const auto& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (const auto& [name, value] : launch.env) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
        execv(argv[0], argv.data());
        // Reached only when exec failed; 127 is the shell's status for a command that could not
        // run, and _exit skips the parent's atexit handlers and stdio flushes.
        _exit(127);
    }
    // The parent's copies of the child's ends must close, or out[0] and err[0] would never reach
    // end of file; -1 makes closePipe skip them later.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in[0] = out[1] = err[1] = -1;

    Captured result;
    const auto deadline = std::chrono::steady_clock::now() + launch.timeout;
    size_t written = 0;
    // With no input, standard input closes at once so a child reading it sees end of file;
    // otherwise writes are nonblocking so a child that stops reading cannot stall the loop.
    if (launch.input.empty()) {
        close(in[1]);
        in[1] = -1;
    } else {
        fcntl(in[1], F_SETFL, O_NONBLOCK);
    }
    // Without this, writing to a child that closed its input would raise SIGPIPE; now write fails
    // with EPIPE and closes in[1] below. It stays ignored for the rest of the test process.
    signal(SIGPIPE, SIG_IGN);

    // Ends when both output pipes reach end of file, not when the child exits, so a grandchild
    // holding them open keeps the loop going until the deadline.
    while (out[0] >= 0 || err[0] >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            result.timedOut = true;
            break;
        }
        // poll ignores negative descriptors, so streams already closed (set to -1) drop out
        // without rebuilding the set.
        pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
        int n = poll(fds, 3, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP or POLLERR still leads to a read; end of file or any error except EINTR
            // closes that stream.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                (i == 0 ? out[0] : err[0]) = -1;
            }
        }
        if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t put = write(in[1], launch.input.data() + written, launch.input.size() - written);
            if (put > 0) written += static_cast<size_t>(put);
            // Closing after the last byte gives the child end of file; a failed write, such as
            // EPIPE once the child closed its end, gives up on the rest.
            if (put < 0 || written == launch.input.size()) {
                close(in[1]);
                in[1] = -1;
            }
        }
    }
    closePipe(in);
    closePipe(out);
    closePipe(err);

    int status = 0;
    // Retried on EINTR so an interrupting signal does not leave the child unreaped.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Only one of these holds for a reaped child, so after a signal exitCode stays -1 and signal
    // is set, 9 after a timeout's SIGKILL.
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

namespace {

// The test's environment with `changes` applied, as "NAME=value" strings.
std::vector<std::string> environmentWith(const Env& changes) {
    std::vector<std::string> result;
    // Every entry whose name (the text before '=') is in changes is dropped, whether changes sets
    // or unsets it; the set ones are appended after.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (!changes.contains(entry.substr(0, entry.find('=')))) result.push_back(entry);
    }
    for (const auto& [name, value] : changes)
        if (value) result.push_back(name + "=" + *value);
    return result;
}

}  // namespace

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (auto& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

Background::Background(const std::vector<std::string>& argv, const Env& env, const std::string& log) {
    // Everything the child needs is built before the fork.
    std::vector<std::string> args = argv;
    std::vector<std::string> envs = environmentWith(env);
    const std::vector<char*> argp = pointers(args);
    const std::vector<char*> envp = pointers(envs);
    // Opened close-on-exec; the copies at 1 and 2 survive exec. With no log, or when open fails,
    // the child keeps the test's own streams.
    const int out = log.empty() ? -1 : open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = fork();
    if (pid_ == 0) {
        // Its own group: a program in a release root runs below bwrap as another user,
        // which clears the parent-death signal; the group still reaches it.
        setpgid(0, 0);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        // execvpe searches PATH when the name has no slash and hands the child the prepared
        // environment.
        execvpe(argp[0], argp.data(), envp.data());
        _exit(127);
    }
    // Closed before the fork check, so the descriptor is released even when fork failed.
    if (out >= 0) close(out);
    if (pid_ < 0) throw std::runtime_error("fork");
}

Background::~Background() {
    if (pid_ <= 0) return;
    const pid_t group = pid_;
    // The negative pid addresses the child's group, so the programs it started get SIGTERM too.
    kill(-group, SIGTERM);
    if (!exitStatus(std::chrono::seconds(2))) {
        kill(-group, SIGKILL);
        // After SIGKILL this wait returns once the kernel has ended the child, so it is reaped
        // before the object goes.
        waitpid(pid_, nullptr, 0);
    }
    // What outlived its launcher (bwrap ends on the signal without passing it on) ends now.
    kill(-group, SIGKILL);
}

// Polls with WNOHANG every 10 ms instead of blocking; a limit of 0 checks exactly once, then
// returns nothing if the child still runs.
std::optional<int> Background::exitStatus(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t got = waitpid(pid_, &status, WNOHANG);
        if (got == pid_ || (got < 0 && errno == ECHILD)) {
            pid_ = -1;  // ECHILD: reaped elsewhere (a subreaper's sweep), status unknown
            if (got < 0) return -1;
            // A SIGTERM ending gives 128 + 15 = 143, as a shell reports it.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// VELM_BIN_DIR is a compile-time definition, so the folder is fixed when the support code is
// built.
std::string binDir() { return VELM_BIN_DIR; }

}  // namespace velm::test
