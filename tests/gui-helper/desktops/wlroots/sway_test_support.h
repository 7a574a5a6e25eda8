// What the tests on sway share: the report window's event log, running the
// helper and the Wayland clipboard tools against a compositor, and finding the
// keepers of one compositor.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "wayland_compositor.h"

namespace velm::test {

// Runs a sway command (swaymsg) on `sway`; true when sway carried it out.
bool swayCommand(const HeadlessCompositor& sway, const std::string& command);
// Where sway shows the window of process `pid` (x, y, width, height in the
// layout), or nothing while it shows none.
std::optional<std::array<int, 4>> windowPlace(const HeadlessCompositor& sway, int pid);

// Waits until the log at `path` holds `line`; false when `limit` passed first.
bool waitForLine(const std::string& path, const std::string& line,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));

// Runs velm-gui-helper with `args` against `compositor`.
Captured runHelper(const HeadlessCompositor& compositor, const std::vector<std::string>& args);
// Runs a program found on PATH against `compositor` (its output kept).
Captured runClient(const HeadlessCompositor& compositor, const std::vector<std::string>& argv);
// Sets a selection the way a customer's program would (wl-copy, [-p]).
void customerCopies(const HeadlessCompositor& compositor, const std::string& text, bool primary);
// What wl-paste reads from the selection now.
std::string pasted(const HeadlessCompositor& compositor, bool primary);

// The keymap the seat of `compositor` announces to a new client now; empty
// when it announces none.
std::string seatKeymapText(const HeadlessCompositor& compositor);

// Process ids of the clipboard keepers serving `compositor`.
std::vector<int> keepersOf(const HeadlessCompositor& compositor);

// A socket in front of a compositor that hides some of its globals from the
// clients that connect through it, as a compositor without those protocols
// would: everything else passes through unchanged, descriptors included.
class HidingProxy {
public:
    HidingProxy(const HeadlessCompositor& compositor, std::set<std::string> hidden);
    ~HidingProxy();
    HidingProxy(const HidingProxy&) = delete;
    HidingProxy& operator=(const HidingProxy&) = delete;

    bool ok() const { return listener_ >= 0; }
    // What a client needs to reach the compositor through the proxy.
    std::map<std::string, std::optional<std::string>> clientEnv() const;

private:
    void run();

    std::string compositorSocket_;
    std::string runtimeDir_;
    std::set<std::string> hidden_;
    std::string path_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace velm::test
