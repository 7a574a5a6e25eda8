// Waiting for something another process does.
#pragma once

#include <chrono>
#include <functional>

namespace velm::test {

// Asks `condition` every 10 ms until it holds or `limit` passes; whether it held.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace velm::test
