// A private headless Wayland compositor for tests: its own runtime directory,
// run as an unprivileged user when the test runs as root (compositors such as
// sway refuse root), ended with the object. Sway is here; other compositors
// start the same way with their own command line and environment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velm::test {

class HeadlessCompositor {
public:
    // Starts `argv` (looked up on PATH) with only `env` plus PATH, HOME and
    // XDG_RUNTIME_DIR, as `uid` when running as root (as ourselves otherwise),
    // and waits until a client can connect and sees an output. On failure
    // ok() is false and error() says why (tests then skip).
    HeadlessCompositor(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                       const std::map<std::string, std::string>& files = {}, uid_t uid = 65534,
                       std::chrono::milliseconds startLimit = std::chrono::seconds(20));
    ~HeadlessCompositor();
    HeadlessCompositor(const HeadlessCompositor&) = delete;
    HeadlessCompositor& operator=(const HeadlessCompositor&) = delete;

    bool ok() const { return pid_ > 0 && !socket_.empty(); }
    const std::string& error() const { return error_; }
    // The private runtime directory and the socket's name in it ("wayland-1").
    const std::string& runtimeDir() const { return runtimeDir_; }
    const std::string& socket() const { return socket_; }
    // The user the compositor runs as; clients acting as that user use it.
    uid_t uid() const { return uid_; }
    // What a client needs in its environment to reach this compositor, with
    // DISPLAY unset so nothing falls back to an X server.
    std::map<std::string, std::optional<std::string>> clientEnv() const;
    // Where the compositor's own output goes.
    std::string logPath() const { return runtimeDir_ + "/compositor.log"; }

    // Ends the compositor and everything it started, and removes the runtime
    // directory; safe to repeat.
    void stop();

private:
    pid_t pid_ = -1;
    uid_t uid_ = 0;
    std::string runtimeDir_;
    std::string socket_;
    std::string error_;
};

// sway, headless with the pixman renderer and one output of `width` x `height`
// at (0, 0), no Xwayland and no window borders; run as `uid` when root.
class Sway : public HeadlessCompositor {
public:
    explicit Sway(int width = 1280, int height = 800, uid_t uid = 65534);
    int width() const { return width_; }
    int height() const { return height_; }

private:
    int width_;
    int height_;
};

}  // namespace velm::test
