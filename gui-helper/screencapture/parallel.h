// Work on a picture spread over the cores this process may use.
#pragma once

#include <functional>

namespace velm::helper::screencapture {

// The cores this process may run on (at least 1).
int usableCores();

// Runs work(0) .. work(count - 1), each on a thread of its own (work(0) on
// the caller's), and returns once all have ended. Where no thread can be
// had, the rest run on the caller's in turn.
void inParallel(int count, const std::function<void(int)>& work);

}  // namespace velm::helper::screencapture
