#include "screencapture/parallel.h"

#include <sched.h>

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

namespace velm::helper::screencapture {

int usableCores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
}

void inParallel(int count, const std::function<void(int)>& work) {
    std::vector<std::thread> threads;
    int next = 1;
    try {
        for (; next < count; ++next) threads.emplace_back(work, next);
    } catch (const std::exception&) {
        // No more threads to be had.
    }
    for (int i = next; i < count; ++i) work(i);
    if (count > 0) work(0);
    for (auto& t : threads) t.join();
}

}  // namespace velm::helper::screencapture
