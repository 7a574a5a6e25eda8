// A private headless Wayland compositor for tests: its own runtime directory,
// run as an unprivileged user when the test runs as root (compositors such as
// sway refuse root), ended with the object, from this machine or from the root
// of a newer release (release_root.h). Sway is here; other compositors start
// the same way with their own command line and environment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "release_root.h"

namespace velm::test {

class HeadlessCompositor {
public:
    // Starts `argv` (looked up on PATH) with only `env` plus PATH, HOME and
    // XDG_RUNTIME_DIR, as `uid` when running as root (as ourselves otherwise),
    // and waits until a client can connect and sees an output. On failure
    // ok() is false and error() says why (tests then skip). With `view` (a
    // command prefix such as ReleaseRoot::view()) the compositor runs in it
    // and becomes `uid` there, through the view's own setpriv.
    HeadlessCompositor(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                       const std::map<std::string, std::string>& files = {}, uid_t uid = 65534,
                       std::chrono::milliseconds startLimit = std::chrono::seconds(20),
                       const std::vector<std::string>& view = {});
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

protected:
    HeadlessCompositor() = default;
    // What the constructor does.
    void start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::map<std::string, std::string>& files, uid_t uid, std::chrono::milliseconds startLimit,
               const std::vector<std::string>& view);

    pid_t pid_ = -1;
    uid_t uid_ = 0;
    std::string runtimeDir_;
    std::string socket_;
    std::string error_;
};

// One output of a test desktop: its mode in pixels, its scale, and the
// position of its top-left corner in the desktop's layout (logical points).
struct OutputSpec {
    int width = 1280;
    int height = 800;
    double scale = 1.0;
    int x = 0;
    int y = 0;
    std::string transform = "normal";  // sway's word: normal, 90, flipped-180, ...

    // Whether it stands on its side (a quarter turn), its width and height swapped.
    bool turned() const { return transform.ends_with("90") || transform.ends_with("270"); }
    // Its size in the layout's points.
    int pointsWide() const { return static_cast<int>((turned() ? height : width) / scale); }
    int pointsHigh() const { return static_cast<int>((turned() ? width : height) / scale); }
};

// sway, headless with the pixman renderer, no Xwayland and no window borders
// (with `frames`, the title bars and borders sway draws by default), with
// `outputs` (HEADLESS-1, -2, ...) and the keyboard layout `layout` (an XKB name
// such as "fr"; empty: sway's default), from `release`; run as `uid` when root.
// The rows it cannot show: none of outputs, scale, origin, layout.
class Sway : public HeadlessCompositor {
public:
    explicit Sway(int width = 1280, int height = 800, uid_t uid = 65534);
    Sway(const std::vector<OutputSpec>& outputs, const std::string& layout, Release release, uid_t uid = 65534,
         bool frames = false);
    // The first output's mode.
    int width() const { return outputs_.front().width; }
    int height() const { return outputs_.front().height; }
    const std::vector<OutputSpec>& outputs() const { return outputs_; }
    // swaymsg with `args` over this sway's IPC socket ("-t", "get_tree" for its
    // tree as JSON; a command such as "focus output HEADLESS-2").
    Captured message(const std::vector<std::string>& args) const;

private:
    std::vector<OutputSpec> outputs_;
};

}  // namespace velm::test
