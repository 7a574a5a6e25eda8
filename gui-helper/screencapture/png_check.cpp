/*
 * Checks a PNG as it arrives in pieces of any size, and passes each accepted piece on to a file
 * descriptor. take() runs a byte-level state machine: the signature, then for each chunk its
 * 8-byte head, its data and its CRC. chunkDone() applies the IHDR's rules and sets the size bound
 * once that header is whole. The first failure is kept by fail() and makes every later take()
 * return false; finish() then tells whether IEND was reached.
 */
#include "screencapture/png_check.h"

#include <libdeflate.h>

#include <algorithm>

#include "common/output.h"

namespace velm::helper::screencapture {

namespace {

constexpr std::string_view SIGNATURE("\x89PNG\r\n\x1a\n", 8);
constexpr std::size_t CHUNK_HEAD = 8;  // length and type
constexpr std::size_t CRC_SIZE = 4;
constexpr std::uint32_t IHDR_SIZE = 13;

// Reads the first four bytes as a big-endian number; every caller passes at least four.
std::uint32_t bigEndian(std::string_view b) {
    return (std::uint32_t{static_cast<unsigned char>(b[0])} << 24) |
           (std::uint32_t{static_cast<unsigned char>(b[1])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(b[2])} << 8) | std::uint32_t{static_cast<unsigned char>(b[3])};
}

// Continues a running CRC-32 over `bytes`; a chunk's CRC starts from crcOf(0, {}) and covers its
// type, then its data.
std::uint32_t crcOf(std::uint32_t crc, std::string_view bytes) {
    return libdeflate_crc32(crc, bytes.data(), bytes.size());
}

}  // namespace

// Example: 1920 by 1080 RGB gives raw 6,221,880, compressed 7,096,843 and chunks 6,946, so a bound
// of 8 + 25 + 7,096,843 + 83,352 + 12 = 7,180,240 bytes.
std::uint64_t PngCheck::byteBound(std::uint32_t width, std::uint32_t height, unsigned channels) {
    // Each row is a filter byte and its pixels.
    const std::uint64_t raw = std::uint64_t{height} * (1 + std::uint64_t{width} * channels);
    // zlib's bound for data it cannot shrink, with its header and checksum.
    const std::uint64_t compressed = raw + ((raw + 7) >> 3) + ((raw + 63) >> 6) + 5 + 6;
    // In chunks of at least a KiB (libpng writes 8 KiB ones), each with its length, type and CRC.
    const std::uint64_t chunks = compressed / 1024 + 16;
    return SIGNATURE.size() + (CHUNK_HEAD + IHDR_SIZE + CRC_SIZE) + compressed + chunks * (CHUNK_HEAD + CRC_SIZE) +
           (CHUNK_HEAD + CRC_SIZE);
}

// Keeps only the first reason and always returns false, so callers can return its result.
bool PngCheck::fail(std::string why) {
    if (why_.empty()) why_ = std::move(why);
    return false;
}

bool PngCheck::take(std::string_view bytes) {
    if (!why_.empty()) return false;
    total_ += bytes.size();
    const std::string_view all = bytes;
    while (!bytes.empty()) {
        // Any byte after IEND's CRC fails the picture.
        if (ended_) return fail("the picture goes on past its end");
        if (!signature_) {
            // The signature is gathered across calls in header_, so it may arrive split anywhere.
            const std::size_t n = std::min(bytes.size(), SIGNATURE.size() - header_.size());
            header_.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
            if (header_.size() < SIGNATURE.size()) continue;
            if (header_ != SIGNATURE) return fail("the picture is not a PNG");
            signature_ = true;
            header_.clear();
            continue;
        }
        if (chunkType_.empty()) {
            const std::size_t n = std::min(bytes.size(), CHUNK_HEAD - header_.size());
            header_.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
            if (header_.size() < CHUNK_HEAD) continue;
            const std::uint32_t length = bigEndian(header_);
            chunkType_ = header_.substr(4);
            header_.clear();
            // The very first chunk must be IHDR, and no later one may be: ihdr_ and bound_ both
            // stay empty until an IHDR has been read.
            const bool first = ihdr_.empty() && !bound_;
            if (first != (chunkType_ == "IHDR")) return fail("the picture's chunks are not a screenshot's");
            if (chunkType_ == "IHDR" && length != IHDR_SIZE) return fail("the picture's header is malformed");
            if (chunkType_ == "IDAT") sawIdat_ = true;
            else if (chunkType_ == "IEND" && (!sawIdat_ || length != 0)) return fail("the picture ends too early");
            else if (chunkType_ != "IHDR" && chunkType_ != "IEND") return fail("the picture's chunks are not a screenshot's");
            // PNG caps a chunk's length at 2^31 - 1.
            if (length > 0x7fffffffU) return fail("the picture's chunks are malformed");
            chunkLeft_ = length;
            crc_ = crcOf(crcOf(0, {}), chunkType_);
            continue;
        }
        if (chunkLeft_ > 0) {
            const std::size_t n = std::min<std::size_t>(bytes.size(), chunkLeft_);
            const std::string_view data = bytes.substr(0, n);
            crc_ = crcOf(crc_, data);
            // Only IHDR's data is kept; IDAT's is checked by its CRC and passed through unread.
            if (chunkType_ == "IHDR") ihdr_.append(data);
            chunkLeft_ -= static_cast<std::uint32_t>(n);
            bytes.remove_prefix(n);
            continue;
        }
        const std::size_t n = std::min(bytes.size(), CRC_SIZE - crcBytes_.size());
        crcBytes_.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
        if (crcBytes_.size() < CRC_SIZE) continue;
        // The CRC must match before chunkDone acts on the chunk, so a damaged IHDR is never
        // parsed.
        if (bigEndian(crcBytes_) != crc_) return fail("the picture is damaged");
        crcBytes_.clear();
        if (!chunkDone()) return false;
        chunkType_.clear();
    }
    // Past its header, a picture is bound by the size the header gives.
    if (bound_ && total_ > bound_) return fail("the picture is larger than its size allows");
    // A call's bytes are written only once all of them have passed, so a failing call writes none
    // of them; bytes from earlier calls stay written.
    if (const Status put = writeAll(fd_, all); !put) return fail(put.error());
    return true;
}

bool PngCheck::chunkDone() {
    if (chunkType_ == "IEND") {
        ended_ = true;
        return true;
    }
    if (chunkType_ != "IHDR") return true;
    // ihdr_ holds exactly 13 bytes here, since the IHDR length was checked and all of its data
    // arrived.
    const std::uint32_t width = bigEndian(std::string_view(ihdr_).substr(0, 4));
    const std::uint32_t height = bigEndian(std::string_view(ihdr_).substr(4, 4));
    const auto depth = static_cast<unsigned char>(ihdr_[8]);
    const auto colour = static_cast<unsigned char>(ihdr_[9]);
    // Compression and filter method 0, no interlace.
    if (depth != 8 || (colour != 2 && colour != 6) || ihdr_[10] != 0 || ihdr_[11] != 0 || ihdr_[12] != 0)
        return fail("the picture is not a screenshot's kind of PNG");
    if (width == 0 || height == 0 || width > MAX_SIDE || height > MAX_SIDE)
        return fail("the picture's size is no screen's");
    // Colour type 2 is RGB and 6 is RGBA, hence 3 or 4 channels.
    bound_ = byteBound(width, height, colour == 2 ? 3 : 4);
    return true;
}

velm::Status PngCheck::finish() const {
    if (!why_.empty()) return velm::Error{why_};
    if (!ended_) return velm::Error{"the picture did not arrive whole"};
    return velm::Done{};
}

}  // namespace velm::helper::screencapture
