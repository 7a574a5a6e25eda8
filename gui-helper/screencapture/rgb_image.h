// A picture as the capture program hands it on: 8-bit RGB rows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace velm::helper::screencapture {

// A picture as 8-bit RGB rows: held whole in `rgb`, or, while its pixels
// are still in the display server's own format, made a row at a time by
// `makeRow` from what `source` keeps (so that the rows are turned into RGB
// on the cores that compress them, and never all held at once).
struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;  // width * 3 bytes per row, top row first
    // Writes row y (width * 3 bytes) to `out`; called from several threads at once.
    std::function<void(int y, std::uint8_t* out)> makeRow;
    std::shared_ptr<const void> source;

    // Whether every row can be had.
    bool whole() const;
    // Row y: in `rgb`, or made into `scratch` (width * 3 bytes).
    const std::uint8_t* row(int y, std::uint8_t* scratch) const;
};

}  // namespace velm::helper::screencapture
