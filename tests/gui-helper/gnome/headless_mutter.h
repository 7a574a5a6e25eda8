// A private GNOME session for tests: its own session bus, PipeWire with
// WirePlumber, and Mutter headless on Wayland with one 1280x800 monitor,
// all in a fresh runtime directory and ended with the object.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process.h"

namespace velm::test {

using Env = std::map<std::string, std::optional<std::string>>;

// Polls `condition` every 10 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(5));

// Applies `env` to this process for its lifetime, then puts the old values back.
class ScopedEnv {
public:
    explicit ScopedEnv(const Env& env);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    Env saved_;
};

class HeadlessMutter {
public:
    HeadlessMutter();
    ~HeadlessMutter();

    // Empty when running; else why not (tests then skip).
    const std::string& error() const { return error_; }
    // What a client of this session needs: runtime directory, bus, Wayland
    // socket and desktop name; DISPLAY unset.
    const Env& env() const { return env_; }
    const std::string& runtimeDir() const { return runtime_.path(); }
    // Ends the session bus under everyone's feet.
    void stopBus() { bus_.reset(); }

private:
    bool start();

    TempDir runtime_;
    Env env_;
    std::string error_;
    std::unique_ptr<Background> bus_;
    std::unique_ptr<Background> pipewire_;
    std::unique_ptr<Background> wireplumber_;
    std::unique_ptr<Background> mutter_;
};

// A running velm_test_report_window whose output lines can be awaited.
class ReportWindow {
public:
    ReportWindow(const Env& env, const std::string& colour);
    // True once the window says it is shown with the focus.
    bool ready(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The first line, from the `from`-th on, that starts with `prefix`,
    // waiting up to `limit` for it.
    std::optional<std::string> line(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(3));
    // Lines so far.
    std::vector<std::string> lines() const;
    // Forget everything said so far.
    void clear();

private:
    TempDir dir_;
    std::string log_;
    std::size_t seen_ = 0;
    std::unique_ptr<Background> process_;
};

}  // namespace velm::test
