// Pictures taken as the session's user: a capture program started as root
// hands the compositor nothing of root's, yet writes the file with the
// caller's rights.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "grab.h"

namespace velm::capture {

struct WaylandGrab {
    bool connected = false;  // a compositor answered at WAYLAND_DISPLAY
    std::optional<RgbImage> image;
    std::string why;         // when connected but without a picture
};

// The picture of the compositor at WAYLAND_DISPLAY, taken as the session's
// user: when this process is root and the compositor another user's, a child
// dropped to that user takes it and hands the pixels back, so the file is
// still written with the caller's rights. All within `limit`.
WaylandGrab grabWayland(std::chrono::milliseconds limit);

// Runs `grab` as the session's user the same way: in a dropped child when
// this process is root and the session another user's, else right here.
WaylandGrab grabAsSessionUser(const std::function<WaylandGrab()>& grab, std::chrono::milliseconds limit);
// The same for a grab whose desktop is known to be there: the picture, or
// nothing with `why` set.
std::optional<RgbImage> grabAsSessionUser(std::optional<RgbImage> (*grab)(std::chrono::milliseconds, std::string&),
                                          std::chrono::milliseconds limit, std::string& why);

}  // namespace velm::capture
