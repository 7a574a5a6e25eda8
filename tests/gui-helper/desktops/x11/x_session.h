// A test's own X display: Xvfb, a probe window on it, DISPLAY pointing at it,
// and every process the test left behind (detached selection keepers and
// xclip owners included) collected once the server is gone.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "env.h"
#include "probe_window.h"
#include "process.h"
#include "wait.h"
#include "xvfb.h"

namespace velm::test {

class XSession : public ::testing::Test {
public:
    // Runs a program with DISPLAY set to this session's display.
    Captured run(std::vector<std::string> argv, std::string input = {},
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Starts an xclip that owns `selection` with `text` and keeps serving it in the background.
    void ownWithXclip(const std::string& selection, const std::string& text, const std::string& target = {});
    // xclip -o of `selection` (and `target` when given).
    Captured readWithXclip(const std::string& selection, const std::string& target = {});

protected:
    void SetUp() override;
    void TearDown() override;

    // Processes still running that this test process adopted or started,
    // the X server aside.
    std::vector<int> children() const;
    // Ends the display and waits for every remaining descendant to exit;
    // gives the ones that outlived it (they are killed).
    std::vector<int> endDisplay();

    std::unique_ptr<Xvfb> xvfb_;
    std::unique_ptr<ProbeWindow> probe_;
    std::optional<ScopedEnv> display_;  // DISPLAY of this session, for the desktop in this process
};

}  // namespace velm::test
