// Nothing a test starts may outlive it. Each TempDir is noted here, for this
// process and in the run's list of folders (VELM_TEST_FOLDERS, beside the
// build's test results): a process still using a noted folder (its runtime
// folder or working folder, procs.h) once that folder is removed was left
// behind. Each test program checks its own at its end (test_main.cpp), and the
// suite's last test (leftovers.sh) checks the whole run's.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace velm::test {

void noteTestFolder(const std::string& folder);
// The processes still using a folder this process noted and has removed.
std::vector<pid_t> leftBehind();

}  // namespace velm::test
