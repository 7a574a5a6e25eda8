// The pixels of an X screen's root window, as 8-bit RGB rows.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace velm::helper::screencapture {

struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;  // width * 3 bytes per row, top row first
};

// The whole root window of the screen; fails with the reason when the server
// would not give it or its pixel format is unknown. `sharedMemory` allows the
// faster way, for a server on this machine.
velm::Result<RgbImage> grabRoot(xcb_connection_t* c, const xcb_screen_t& screen, bool sharedMemory);

}  // namespace velm::helper::screencapture
