// A socket in front of a compositor that hides some of its globals, as a
// compositor without those protocols would; and the keepers of one compositor.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "wayland_compositor.h"

namespace velm::test {

// Process ids of the Wayland clipboard keepers serving `compositor`.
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
