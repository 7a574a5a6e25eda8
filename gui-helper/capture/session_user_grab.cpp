/*
 * Takes a picture of the Wayland compositor, either in this process or, when
 * `wayland::userToBecome` names a user, in a forked child that switches to that user and grabs
 * there. The child sends its `WaylandGrab` through a pipe as one tagged byte string, and the
 * parent turns it back into a grab. The string starts with a kind byte: 'N' means no compositor,
 * 'F' is followed by the reason, and 'P' is followed by width and height as two native `int32`
 * values and then width*height*3 RGB bytes. Both ends run the same forked program, so they agree
 * on byte order. The parent waits at most twice `limit`, kills the child if it runs late or sends
 * too much, and always reaps it.
 */
#include "session_user_grab.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "output.h"
#include "screencopy.h"
#include "session_user.h"
#include "unique_fd.h"

namespace velm::capture {

namespace {

using std::chrono::milliseconds;
using wayland::Clock;

// What the child hands back: one kind byte, then the reason or the picture.
constexpr char NO_COMPOSITOR = 'N', FAILED = 'F', PICTURE = 'P';
// The largest picture the parent accepts (a 16K by 16K layout).
constexpr std::size_t PICTURE_CAP = std::size_t(16384) * 16384 * 3 + 16;

// When the connection cannot be opened, `connected` stays false, and `serialize` encodes that as
// `NO_COMPOSITOR`; `grabOutputs` sets `why` itself when it fails.
WaylandGrab grabHere(milliseconds limit) {
    WaylandGrab grab;
    auto connection = wayland::Connection::open(limit);
    if (!connection) return grab;
    grab.connected = true;
    grab.image = grabOutputs(*connection, grab.why);
    return grab;
}

// A 1920x1080 picture gives 1 + 8 + 1920*1080*3 = 6,220,809 bytes.
std::string serialize(const WaylandGrab& grab) {
    if (!grab.connected) return std::string(1, NO_COMPOSITOR);
    if (!grab.image) return FAILED + grab.why;
    std::string bytes(1, PICTURE);
    const std::int32_t size[2] = {grab.image->width, grab.image->height};
    bytes.append(reinterpret_cast<const char*>(size), sizeof size);
    bytes.append(reinterpret_cast<const char*>(grab.image->rgb.data()), grab.image->rgb.size());
    return bytes;
}

WaylandGrab deserialize(const std::string& bytes) {
    WaylandGrab grab;
    // An empty answer means the child wrote nothing, for example because it exited after finding a
    // new parent or its write failed. That counts as a failure with a reason, not as "no
    // compositor".
    if (bytes.empty()) {
        grab.connected = true;
        grab.why = "the capture as the session's user ended without an answer";
        return grab;
    }
    if (bytes[0] == NO_COMPOSITOR) return grab;
    grab.connected = true;
    if (bytes[0] == FAILED) {
        grab.why = bytes.substr(1);
        return grab;
    }
    std::int32_t size[2] = {0, 0};
    // An answer too short to hold the size leaves both dimensions at 0, so the check below rejects
    // it.
    if (bytes.size() >= 1 + sizeof size) std::memcpy(size, bytes.data() + 1, sizeof size);
    // Negative dimensions count as 0. A 2x3 picture needs 18 pixel bytes, so the whole answer must
    // be exactly 27 bytes.
    const std::size_t pixels = static_cast<std::size_t>(std::max(size[0], 0)) * std::max(size[1], 0) * 3;
    if (bytes[0] != PICTURE || pixels == 0 || bytes.size() != 1 + sizeof size + pixels) {
        grab.why = "the capture as the session's user gave a broken picture";
        return grab;
    }
    grab.image.emplace();
    grab.image->width = size[0];
    grab.image->height = size[1];
    grab.image->rgb.assign(bytes.begin() + 1 + sizeof size, bytes.end());
    return grab;
}

// Everything the child writes until it closes the pipe, or nothing past `deadline` or the cap.
std::optional<std::string> readAnswer(int fd, Clock::time_point deadline) {
    std::string bytes;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        // Rounding up means 0.3 ms left still waits 1 ms, so the loop stops only once the deadline
        // has really passed.
        const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd pfd{fd, POLLIN, 0};
        // The wait is capped at 60 s so it fits poll's int timeout. A timeout (0) loops back to
        // check the deadline again.
        const int ready = poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 60'000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        // A read of 0 is end of file: the child has exited or closed its write end. A read error
        // other than EINTR also returns what has arrived so far.
        if (n <= 0) return bytes;
        // Going past the cap gives nothing, which the caller treats like a timeout and kills the
        // child.
        if (bytes.size() + static_cast<std::size_t>(n) > PICTURE_CAP) return std::nullopt;
        bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

}  // namespace

WaylandGrab grabWayland(milliseconds limit) {
    return grabAsSessionUser([limit] { return grabHere(limit); }, limit);
}

WaylandGrab grabAsSessionUser(const std::function<WaylandGrab()>& grabIt, milliseconds limit) {
    const auto uid = wayland::userToBecome();
    // With no user to become, the grab runs right here, with no fork and no time bound.
    if (!uid) return grabIt();

    Pipe pipe = makePipe();
    WaylandGrab failed;
    failed.connected = true;
    if (!pipe.read) {
        failed.why = "no pipe to the session's user";
        return failed;
    }
    // The pid is taken before the fork so the child can tell whether its parent died before
    // `PR_SET_PDEATHSIG` took effect.
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) {
        failed.why = "cannot start the capture as the session's user";
        return failed;
    }
    if (child == 0) {
        pipe.read.reset();
        WaylandGrab grab;
        grab.connected = true;
        // If the user change fails, the child still reports through the pipe, with the uid in the
        // reason.
        if (!wayland::becomeUser(*uid)) {
            grab.why = "cannot act as the session's user " + std::to_string(*uid);
        } else {
            // Set after the change of user, which clears it; a parent gone meanwhile is not waited for.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(1);
            grab = grabIt();
        }
        // `_exit` skips the forked copy's atexit handlers. Exiting closes the write end, which
        // gives the parent end of file; the exit code itself is never read.
        _exit(writeAll(pipe.write.get(), serialize(grab)) ? 0 : 1);
    }
    // The parent must drop its own copy of the write end, or `read` would never see end of file.
    pipe.write.reset();
    // Twice the limit gives the child its own full `limit` for the grab, plus time to fork, switch
    // user and send the pixels.
    const auto answer = readAnswer(pipe.read.get(), Clock::now() + limit * 2);
    if (!answer) kill(child, SIGKILL);
    // The child is reaped on every path, retrying when a signal interrupts the wait, so no zombie
    // is left behind.
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (!answer) {
        failed.why = "the capture as the session's user took too long";
        return failed;
    }
    return deserialize(*answer);
}

// This adapts a plain grab function. `connected` is always true here, so a failure shows up only
// as a missing image with `why`, which is copied out to the caller.
std::optional<RgbImage> grabAsSessionUser(std::optional<RgbImage> (*grab)(milliseconds, std::string&),
                                          milliseconds limit, std::string& why) {
    auto got = grabAsSessionUser(
        [grab, limit] {
            WaylandGrab g;
            g.connected = true;
            g.image = grab(limit, g.why);
            return g;
        },
        limit);
    why = got.why;
    return std::move(got.image);
}

}  // namespace velm::capture
