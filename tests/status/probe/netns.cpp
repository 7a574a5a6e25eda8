/*
 * Gives a test body its own network namespace. It finds the `ip` program, then starts a thread
 * that unshares its network namespace, brings loopback up and applies the caller's `ip` commands
 * in order. The body then runs on that same thread. The first failing step ends the sequence and
 * its reason is returned; the body runs only when every step succeeded.
 */
#include "netns.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "process.h"

namespace velm::test {

namespace {

// Checks fixed install locations in this order and takes the first executable one; no PATH search
// is made.
std::optional<std::string> ipProgram() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (::access(path, X_OK) == 0) return path;
    return std::nullopt;
}

// Applies one `ip` command; the reason when it fails.
std::optional<std::string> applyIp(const std::string& ip, const std::vector<std::string>& arguments) {
    Launch launch;
    launch.argv.push_back(ip);
    launch.argv.insert(launch.argv.end(), arguments.begin(), arguments.end());
    launch.timeout = std::chrono::seconds(10);
    const Captured done = runCaptured(launch);
    if (done.exitCode == 0) return std::nullopt;
    std::string command = "ip";
    for (const auto& a : arguments) command += " " + a;
    // The reason carries the command as written plus the program's standard error, e.g. "'ip link
    // set lo up' failed: " followed by that error text.
    return "'" + command + "' failed: " + done.err;
}

}  // namespace

std::optional<std::string> inFreshNetworkNamespace(const std::vector<std::vector<std::string>>& ipCommands,
                                                   const std::function<void()>& body) {
    const auto ip = ipProgram();
    if (!ip) return "the ip program (iproute2) is not installed";

    std::optional<std::string> failure;
    // A namespace belongs to the thread that enters it; a thread of its own
    // keeps the rest of the test process where it was.
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            failure = std::string("cannot enter a new network namespace: ") + std::strerror(errno);
            return;
        }
        failure = applyIp(*ip, {"link", "set", "lo", "up"});
        for (const auto& command : ipCommands) {
            // Checked before each command, so a failure of the loopback step or of any earlier
            // command skips all the rest.
            if (failure) return;
            failure = applyIp(*ip, command);
        }
        if (!failure) body();
    }).join();
    return failure;
}

std::vector<std::string> loopbackAddress(const std::string& address) {
    return {"addr", "add", address, "dev", "lo"};
}

}  // namespace velm::test
