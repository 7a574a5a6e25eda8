// The screen layout as every desktop family places the pointer on it: areas
// (outputs, monitors) in one coordinate space, and the one rule for a point.
#pragma once

#include <vector>

namespace velm::helper::desktops {

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

struct Point {
    int x = 0;
    int y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

// The smallest rectangle holding every area; empty without areas.
Rect extentOf(const std::vector<Rect>& areas);

// (x, y), in the areas' coordinates, rounded to the nearest whole point (half
// away from zero) on an area: the point itself when an area shows it; a
// point off every area goes to the nearest point of the nearest area (the
// first of equally near ones), never shifted. NaN counts as 0 and a
// coordinate past a billion as a billion. Without areas (or with empty ones
// only) it is only rounded.
Point nearestPoint(const std::vector<Rect>& areas, double x, double y);

}  // namespace velm::helper::desktops
