// The pixels of an X screen's root window, as 8-bit RGB rows.
#pragma once

#include <xcb/xcb.h>

#include "common/result.h"
#include "screencapture/rgb_image.h"

namespace velm::helper::screencapture {

// The whole root window of the screen; fails with the reason when the server
// would not give it or its pixel format is unknown. `sharedMemory` allows the
// faster way, for a server on this machine.
velm::Result<RgbImage> grabRoot(xcb_connection_t* c, const xcb_screen_t& screen, bool sharedMemory);

}  // namespace velm::helper::screencapture
