// What root takes from the customer's side as a picture, checked as it comes:
// a PNG as this program writes it (signature; IHDR of 8-bit RGB or RGBA, no
// interlace, at most MAX_SIDE pixels a side; IDAT chunks; IEND; every
// chunk's CRC right; nothing else), and no more bytes than a picture of the
// size its IHDR gives can take. Whatever passes goes into a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velm::helper::screencapture {

// The longest side of a screen layout's picture.
inline constexpr std::uint32_t MAX_SIDE = 16384;

class PngCheck {
public:
    // Passes what it accepts on to the file open at `fd`.
    explicit PngCheck(int fd) : fd_(fd) {}

    // Takes the next bytes; false (and why()) once they cannot be part of
    // such a picture, or could not be written.
    bool take(std::string_view bytes);
    // Whether a whole picture has come: IEND, and nothing missing.
    velm::Status finish() const;
    const std::string& why() const { return why_; }

    // The most bytes a picture of `width` by `height` (`channels` bytes a
    // pixel) may take as this program's PNGs are made: its rows stored
    // without compression, in chunks, with the fixed parts around them.
    static std::uint64_t byteBound(std::uint32_t width, std::uint32_t height, unsigned channels);

private:
    bool fail(std::string why);
    bool chunkDone();

    int fd_;
    std::string why_;
    std::uint64_t total_ = 0;
    std::uint64_t bound_ = 0;  // 0 until IHDR is known
    std::string header_;       // the bytes of the part being read: signature or a chunk's length and type
    std::uint32_t chunkLeft_ = 0;  // of the current chunk's data and CRC
    std::string chunkType_;
    std::uint32_t crc_ = 0;
    std::string crcBytes_;
    std::string ihdr_;
    bool signature_ = false;
    bool sawIdat_ = false;
    bool ended_ = false;
};

}  // namespace velm::helper::screencapture
