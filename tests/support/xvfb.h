// A private X server for tests: Xvfb on a free display, ended with the fixture.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace velm::test {

class Xvfb {
public:
    // Starts `Xvfb -displayfd ... -noreset -screen 0 WxHxDEPTH -nolisten tcp`
    // with `extra` arguments (such as "-extension", "MIT-SHM") and waits until
    // it has chosen its display. On failure ok() is false and error() says why
    // (tests then skip). With `view` (a command prefix such as
    // ReleaseRoot::view()) the server runs in it.
    explicit Xvfb(int width = 640, int height = 480, int depth = 24, const std::vector<std::string>& extra = {},
                  std::chrono::milliseconds startLimit = std::chrono::seconds(15),
                  const std::vector<std::string>& view = {});
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool ok() const { return pid_ > 0 && !display_.empty(); }
    const std::string& error() const { return error_; }
    // The DISPLAY value of the server, such as ":7".
    const std::string& display() const { return display_; }
    int width() const { return width_; }
    int height() const { return height_; }
    pid_t pid() const { return pid_; }

    // Ends the server (SIGTERM, then SIGKILL) and reaps it; safe to repeat.
    void stop();

private:
    int width_;
    int height_;
    pid_t pid_ = -1;
    std::string display_;
    std::string error_;
};

}  // namespace velm::test
