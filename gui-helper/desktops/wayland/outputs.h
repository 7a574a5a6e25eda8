// The compositor's outputs and where each lies in the layout, in the logical
// coordinates that pointer positions use.
#pragma once

#include <wayland-client.h>

#include <cstdint>
#include <vector>

#include "desktops/layout.h"
#include "desktops/wayland/connection.h"

namespace velm::helper::desktops::wayland {

struct Output {
    wl_output* output = nullptr;
    Rect logical;          // position and size in the layout
    int pixelWidth = 0;    // the current mode, as the output shows it (turned when the output is)
    int pixelHeight = 0;
    std::uint32_t transform = WL_OUTPUT_TRANSFORM_NORMAL;  // how the output turns its framebuffer
};

class OutputLayout {
public:
    // Binds every output and learns its place (from xdg-output when the
    // compositor offers it, else from the output's own position, mode and scale).
    explicit OutputLayout(Connection& connection);
    ~OutputLayout();
    OutputLayout(const OutputLayout&) = delete;
    OutputLayout& operator=(const OutputLayout&) = delete;

    const std::vector<Output>& outputs() const { return outputs_; }
    // The smallest rectangle holding every output; empty without outputs.
    Rect extent() const;
    // (x, y), in points from the extent's top-left, placed on an output by
    // the one rule (nearestPoint). Without outputs it is only rounded.
    Point place(double x, double y) const;

private:
    std::vector<Rect> areas() const;
    std::vector<Output> outputs_;
};

}  // namespace velm::helper::desktops::wayland
