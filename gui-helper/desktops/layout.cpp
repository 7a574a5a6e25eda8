#include "desktops/layout.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace velm::helper::desktops {

namespace {

// Far beyond any layout, and well inside what an int and llround hold.
constexpr double FAR = 1e9;

long long whole(double v) { return std::isnan(v) ? 0 : std::llround(std::clamp(v, -FAR, FAR)); }

}  // namespace

Rect extentOf(const std::vector<Rect>& areas) {
    bool any = false;
    int left = 0, top = 0, right = 0, bottom = 0;
    for (const Rect& r : areas) {
        if (r.width <= 0 || r.height <= 0) continue;
        left = any ? std::min(left, r.x) : r.x;
        top = any ? std::min(top, r.y) : r.y;
        right = any ? std::max(right, r.x + r.width) : r.x + r.width;
        bottom = any ? std::max(bottom, r.y + r.height) : r.y + r.height;
        any = true;
    }
    return any ? Rect{left, top, right - left, bottom - top} : Rect{};
}

Point nearestPoint(const std::vector<Rect>& areas, double x, double y) {
    const long long px = whole(x), py = whole(y);
    long long bestX = px, bestY = py;
    long long bestDistance = std::numeric_limits<long long>::max();
    for (const Rect& r : areas) {
        if (r.width <= 0 || r.height <= 0) continue;
        const long long cx = std::clamp<long long>(px, r.x, static_cast<long long>(r.x) + r.width - 1);
        const long long cy = std::clamp<long long>(py, r.y, static_cast<long long>(r.y) + r.height - 1);
        const long long dx = cx - px, dy = cy - py;
        if (const long long distance = dx * dx + dy * dy; distance < bestDistance) {
            bestDistance = distance;
            bestX = cx;
            bestY = cy;
        }
    }
    return {static_cast<int>(bestX), static_cast<int>(bestY)};
}

}  // namespace velm::helper::desktops
