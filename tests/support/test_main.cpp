// The main of every test program: gtest's, and at the end a check that the
// program's fixtures ended everything they started (leftovers.h). What is
// found fails the run and is ended.
#include <gtest/gtest.h>

#include "leftovers.h"
#include "procs.h"

namespace {

class NothingLeftRunning : public ::testing::Environment {
public:
    void TearDown() override {
        const auto left = velm::test::leftBehind();
        if (left.empty()) return;
        std::string listed;
        for (const pid_t pid : left) listed += "\n  " + velm::test::describeProcess(pid);
        ADD_FAILURE() << "still running in the removed folders of this program's tests:" << listed;
        velm::test::endProcesses(left);
    }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new NothingLeftRunning);
    return RUN_ALL_TESTS();
}
