// The monitors of a GNOME session as Mutter lays them out: where each sits in
// the global logical layout and at what scale. Points are layout coordinates
// moved so that the layout's top-left is (0, 0).
#pragma once

#include <systemd/sd-bus.h>

#include <memory>
#include <vector>

#include "common/result.h"
#include "desktops/gnome/mutter_bus.h"
#include "desktops/layout.h"

namespace velm::helper::desktops::gnome {

struct Monitor {
    Rect area;           // in Mutter's layout coordinates
    double scale = 1.0;  // device pixels per layout unit on this monitor
};

class DisplayLayout {
public:
    // Asks Mutter over `bus` for its current monitor configuration;
    // read() takes the answer.
    static std::unique_ptr<PendingCall> ask(sd_bus* bus);
    static Result<DisplayLayout> read(PendingCall& answer);
    // `scaledViews`: Mutter draws each monitor at its own scale (its logical
    // layout mode), so a picture of an area comes at the largest scale of the
    // monitors in it; otherwise the layout is in device pixels throughout.
    DisplayLayout(std::vector<Monitor> monitors, bool scaledViews);

    // The smallest rectangle around every monitor, in Mutter's coordinates;
    // its top-left is point (0, 0) and its size is the layout's in points.
    const Rect& bounds() const { return bounds_; }
    // Device pixels per point of Mutter's picture of bounds().
    double pictureScale() const { return pictureScale_; }

    // Point (x, y) placed by the one rule (nearestPoint), in points from
    // bounds()'s top-left.
    Point place(double x, double y) const;

private:
    std::vector<Monitor> monitors_;
    std::vector<Rect> areas_;
    Rect bounds_;
    double pictureScale_ = 1.0;
};

}  // namespace velm::helper::desktops::gnome
