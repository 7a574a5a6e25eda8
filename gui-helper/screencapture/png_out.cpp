#include "screencapture/png_out.h"

#include <libdeflate.h>
#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "common/output.h"
#include "screencapture/output_file.h"
#include "screencapture/parallel.h"

namespace velm::helper::screencapture {

namespace {

// libdeflate's fastest level: on a busy screen it packs tighter than zlib's
// level 2 at a quarter of the time, and a photo gains little from more.
constexpr int DEFLATE_LEVEL = 1;
// IDAT chunks of this size: few enough headers, little held back from the reader.
constexpr std::size_t IDAT_SIZE = std::size_t{256} << 10;
// Each band gets at least this many rows, so that a small picture is not
// split into pieces whose joins cost more than they save.
constexpr int MIN_BAND_ROWS = 64;
// What a band costs that must be read back for its join, against one that
// need not (the last): compressing, and inflating once more.
constexpr double JOIN_WEIGHT = 1.0 / 1.4;

void putBigEndian(std::string& out, std::uint32_t v) {
    const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    out.append(bytes, 4);
}

// A large buffer left uninitialised (a picture's buffers are written once:
// clearing them first would be one more pass over the memory), in huge pages
// where the kernel has them, for fewer faults.
class Bytes {
public:
    Bytes() = default;
    explicit Bytes(std::size_t capacity) {
        void* at = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) return;
        madvise(at, capacity, MADV_HUGEPAGE);
        data_ = static_cast<std::uint8_t*>(at);
        capacity_ = capacity;
    }
    Bytes(Bytes&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)),
          size_(std::exchange(other.size_, 0)) {}
    Bytes& operator=(Bytes&& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(capacity_, other.capacity_);
        std::swap(size_, other.size_);
        return *this;
    }
    ~Bytes() {
        if (data_) munmap(data_, capacity_);
    }
    bool valid() const { return data_ != nullptr; }
    std::uint8_t* data() const { return data_; }
    std::size_t capacity() const { return capacity_; }
    std::size_t size() const { return size_; }
    void setSize(std::size_t size) { size_ = std::min(size, capacity_); }
    std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

// What continuable() adds to a stream at most.
constexpr std::size_t JOIN_TAIL = 5;

// One horizontal band of the picture, made into a piece of one deflate
// stream on a core of its own.
struct Band {
    int firstRow = 0;
    int rows = 0;
    bool last = false;
    Bytes deflated;
    std::uint32_t adler = 1;
    std::size_t filteredSize = 0;
    bool ok = false;
};

// Each row with filter type 1 (Sub): every byte less the same colour of the
// pixel to its left. On screens it packs about as well as the adaptive choice
// and costs a single pass.
void filterSub(const RgbImage& image, int firstRow, int rows, std::uint8_t* out) {
    const std::size_t stride = static_cast<std::size_t>(image.width) * 3;
    std::vector<std::uint8_t> scratch(image.makeRow ? stride : 0);
    for (int y = firstRow; y < firstRow + rows; ++y) {
        const std::uint8_t* row = image.row(y, scratch.data());
        *out++ = 1;
        const std::size_t first = std::min<std::size_t>(3, stride);
        std::memcpy(out, row, first);
        for (std::size_t i = first; i < stride; ++i) out[i] = static_cast<std::uint8_t>(row[i] - row[i - 3]);
        out += stride;
    }
}

// libdeflate ends every stream with a final block. A band that others follow
// must not: its final block is found by walking the blocks with zlib's
// inflate, its mark cleared, and the stream brought to a byte boundary with an
// empty stored block, as a sync flush would leave it. False when the stream
// does not read back whole.
bool continuable(Bytes& stream) {
    if (stream.size() == 0 || stream.capacity() < stream.size() + JOIN_TAIL) return false;
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return false;
    std::unique_ptr<z_stream, int (*)(z_streamp)> end(&z, inflateEnd);
    std::uint8_t sink[64 << 10];
    z.next_in = stream.data();
    z.avail_in = static_cast<uInt>(stream.size());
    // The final-block bit of the block that starts next: byte and mask.
    std::size_t markByte = 0;
    std::uint8_t markBit = 1;
    std::size_t lastByte = 0;
    std::uint8_t lastBit = 0;
    for (;;) {
        z.next_out = sink;
        z.avail_out = sizeof sink;
        const int ret = inflate(&z, Z_BLOCK);
        if (ret != Z_OK && ret != Z_STREAM_END) return false;
        const bool boundary = z.data_type & 128, inLast = z.data_type & 64;
        // Inside a block whose header says it is the last: that header is the one.
        if (inLast && !lastBit) {
            lastByte = markByte;
            lastBit = markBit;
        }
        // The last block's end, where its unused bits are told.
        if (boundary && inLast) break;
        if (ret == Z_STREAM_END || (z.avail_in == 0 && z.avail_out != 0)) return false;  // cut short
        // At a block's end the next header starts at the first unused bit.
        if (boundary) {
            const unsigned unused = static_cast<unsigned>(z.data_type) & 7;
            const std::size_t consumed = stream.size() - z.avail_in;
            markByte = unused ? consumed - 1 : consumed;
            markBit = static_cast<std::uint8_t>(unused ? 0x100U >> unused : 1U);
        }
    }
    if (z.avail_in != 0 || !lastBit || lastByte >= stream.size()) return false;
    const unsigned unused = static_cast<unsigned>(z.data_type) & 7;
    std::uint8_t* bytes = stream.data();
    std::size_t size = stream.size();
    bytes[lastByte] &= static_cast<std::uint8_t>(~lastBit);
    // The empty stored block's header is three zero bits: in the padding when it has room.
    bytes[size - 1] &= static_cast<std::uint8_t>((1U << (8 - unused)) - 1);
    if (unused < 3) bytes[size++] = 0;
    constexpr std::uint8_t EMPTY_STORED[] = {0x00, 0x00, 0xff, 0xff};  // its length and the length's complement
    std::memcpy(bytes + size, EMPTY_STORED, sizeof EMPTY_STORED);
    stream.setSize(size + sizeof EMPTY_STORED);
    return true;
}

void deflateBand(const RgbImage& image, Band& band) {
    const std::size_t stride = static_cast<std::size_t>(image.width) * 3;
    Bytes filtered(static_cast<std::size_t>(band.rows) * (stride + 1));
    if (!filtered.valid()) return;
    filtered.setSize(filtered.capacity());
    filterSub(image, band.firstRow, band.rows, filtered.data());
    band.filteredSize = filtered.size();
    band.adler = libdeflate_adler32(1, filtered.data(), filtered.size());
    std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> compressor(
        libdeflate_alloc_compressor(DEFLATE_LEVEL), libdeflate_free_compressor);
    if (!compressor) return;
    band.deflated = Bytes(libdeflate_deflate_compress_bound(compressor.get(), filtered.size()) + JOIN_TAIL);
    if (!band.deflated.valid()) return;
    const std::size_t size = libdeflate_deflate_compress(compressor.get(), filtered.data(), filtered.size(),
                                                          band.deflated.data(), band.deflated.capacity() - JOIN_TAIL);
    if (size == 0) return;
    band.deflated.setSize(size);
    filtered = Bytes();
    band.ok = band.last || continuable(band.deflated);
}

// Writes the zlib stream in IDAT chunks of IDAT_SIZE as it comes.
class IdatWriter {
public:
    explicit IdatWriter(int fd) : fd_(fd) { chunk_.reserve(IDAT_SIZE + 12); }
    velm::Status put(std::string_view bytes) {
        while (!bytes.empty()) {
            if (chunk_.empty()) chunk_.append(8, '\0');
            const std::size_t n = std::min(bytes.size(), IDAT_SIZE - (chunk_.size() - 8));
            chunk_.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
            if (chunk_.size() - 8 == IDAT_SIZE)
                if (const velm::Status sent = flush(); !sent) return sent;
        }
        return velm::Done{};
    }
    velm::Status flush() {
        if (chunk_.empty()) return velm::Done{};
        const auto length = static_cast<std::uint32_t>(chunk_.size() - 8);
        std::string head;
        putBigEndian(head, length);
        head += "IDAT";
        chunk_.replace(0, 8, head);
        putBigEndian(chunk_, libdeflate_crc32(0, chunk_.data() + 4, chunk_.size() - 4));
        const velm::Status sent = writeAll(fd_, chunk_);
        chunk_.clear();
        return sent;
    }

private:
    int fd_;
    std::string chunk_;
};

std::string chunk(std::string_view type, std::string_view data) {
    std::string out;
    putBigEndian(out, static_cast<std::uint32_t>(data.size()));
    out += type;
    out += data;
    putBigEndian(out, libdeflate_crc32(0, out.data() + 4, out.size() - 4));
    return out;
}

}  // namespace

velm::Status encodePng(const RgbImage& image, int fd, int bands) {
    if (!image.whole()) return velm::Error{"the picture has no pixels"};
    std::string ihdr;
    putBigEndian(ihdr, static_cast<std::uint32_t>(image.width));
    putBigEndian(ihdr, static_cast<std::uint32_t>(image.height));
    ihdr += std::string_view("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, deflate, filters, no interlace
    const std::string head = std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr);

    // One band a core; each a piece of the one deflate stream, joined in order.
    const int count = bands > 0 ? std::min(bands, image.height)
                                : std::clamp(image.height / MIN_BAND_ROWS, 1, usableCores());
    std::vector<Band> pieces(static_cast<std::size_t>(count));
    // A band that others follow is read back once more to be joined: it gets
    // fewer rows, so that every core finishes at about the same time.
    const double share = 1.0 / ((count - 1) * JOIN_WEIGHT + 1.0);
    const int joinedRows = static_cast<int>(image.height * share * JOIN_WEIGHT);
    int firstRow = 0;
    for (int i = 0; i < count; ++i) {
        Band& b = pieces[static_cast<std::size_t>(i)];
        b.firstRow = firstRow;
        b.last = i == count - 1;
        // At least a row each, for this band and every one after it.
        b.rows = b.last ? image.height - firstRow : std::clamp(joinedRows, 1, image.height - firstRow - (count - 1 - i));
        firstRow += b.rows;
    }
    inParallel(count, [&](int i) { deflateBand(image, pieces[static_cast<std::size_t>(i)]); });

    velm::Status status = writeAll(fd, head);
    IdatWriter idat(fd);
    // zlib's header: deflate with a 32 KiB window, the fastest level.
    if (status) status = idat.put(std::string_view("\x78\x01", 2));
    std::uint32_t adler = 1;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const Band& b = pieces[i];
        if (status && !b.ok) status = velm::Error{"PNG encoding failed"};
        if (!status) break;
        adler = static_cast<std::uint32_t>(adler32_combine(adler, b.adler, static_cast<z_off_t>(b.filteredSize)));
        status = idat.put(b.deflated.view());
    }
    if (!status) return status;
    std::string tail;
    putBigEndian(tail, adler);
    if (status = idat.put(tail); status) status = idat.flush();
    if (status) status = writeAll(fd, chunk("IEND", {}));
    return status;
}

velm::Status writePng(const RgbImage& image, const std::string& path, const std::optional<Account>& writer) {
    auto file = OutputFile::create(path, writer);
    if (!file) return velm::Error{file.error()};
    if (const velm::Status encoded = encodePng(image, file->fd()); !encoded) return encoded;
    return file->commit();
}

}  // namespace velm::helper::screencapture
