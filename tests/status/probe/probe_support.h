// Small helpers shared by the probe's tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <set>
#include <string>

#include "process.h"

namespace velm::test {

// Writes an executable /bin/sh script with `body` into `dir`; returns its path.
std::string shellScript(const TempDir& dir, const std::string& name, const std::string& body);

// Processes whose parent is this process, zombies included.
std::set<pid_t> childProcesses();

// Number of open descriptors of this process.
std::size_t openDescriptorCount();

// Seconds since `start` on the steady clock.
double secondsSince(std::chrono::steady_clock::time_point start);

}  // namespace velm::test
