#include "screencapture/mutter_grab.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "desktops/gnome/mutter_session.h"
#include "screencapture/pipewire_frame.h"

namespace velm::helper::screencapture {

namespace {

// Where a source row or column of `from` cells falls among `to` cells: for
// each target cell, the source cells it covers and how much of each.
struct Span {
    int first = 0;
    std::vector<double> weights;
};

std::vector<Span> spans(int from, int to) {
    std::vector<Span> out(static_cast<std::size_t>(to));
    const double ratio = static_cast<double>(from) / to;
    for (int i = 0; i < to; ++i) {
        const double begin = i * ratio, end = (i + 1) * ratio;
        Span& s = out[static_cast<std::size_t>(i)];
        s.first = static_cast<int>(std::floor(begin));
        for (int j = s.first; j < from && j < end; ++j) {
            const double cover = std::min<double>(end, j + 1) - std::max<double>(begin, j);
            s.weights.push_back(cover / ratio);
        }
    }
    return out;
}

}  // namespace

RgbImage scaleToPoints(const RgbImage& image, int width, int height) {
    if (image.width == width && image.height == height) return image;
    // Each point is the average of the device pixels it covers.
    const auto columns = spans(image.width, width);
    const auto rows = spans(image.height, height);
    RgbImage out;
    out.width = width;
    out.height = height;
    out.rgb.resize(static_cast<std::size_t>(width) * height * 3);
    std::vector<double> line(static_cast<std::size_t>(image.width) * 3);
    for (int y = 0; y < height; ++y) {
        std::fill(line.begin(), line.end(), 0.0);
        const Span& r = rows[static_cast<std::size_t>(y)];
        for (std::size_t k = 0; k < r.weights.size(); ++k) {
            const std::uint8_t* src = &image.rgb[static_cast<std::size_t>(r.first + static_cast<int>(k)) * image.width * 3];
            for (std::size_t i = 0; i < line.size(); ++i) line[i] += src[i] * r.weights[k];
        }
        std::uint8_t* dst = &out.rgb[static_cast<std::size_t>(y) * width * 3];
        for (int x = 0; x < width; ++x) {
            const Span& c = columns[static_cast<std::size_t>(x)];
            for (int ch = 0; ch < 3; ++ch) {
                double v = 0;
                for (std::size_t k = 0; k < c.weights.size(); ++k)
                    v += line[static_cast<std::size_t>(c.first + static_cast<int>(k)) * 3 + ch] * c.weights[k];
                dst[x * 3 + ch] = static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
            }
        }
    }
    return out;
}

namespace {

std::optional<RgbImage> grabMutterHere(std::chrono::milliseconds limit, std::string& why) {
    using desktops::gnome::MutterSession;
    // The stream lives as long as the session, so it is held until the frame is in.
    auto session = MutterSession::open(MutterSession::Kind::picture, why);
    if (!session) return std::nullopt;
    velm_frame frame{};
    char reason[256];
    if (velm_pipewire_frame(session->node(), static_cast<int>(limit.count()), &frame, reason, sizeof reason) != 0) {
        why = reason;
        return std::nullopt;
    }
    RgbImage image;
    image.width = frame.width;
    image.height = frame.height;
    image.rgb.assign(frame.rgb, frame.rgb + static_cast<std::size_t>(frame.width) * frame.height * 3);
    std::free(frame.rgb);
    // Mutter draws the area at the largest scale of its monitors; the picture
    // is in points, so that its pixel (x, y) is point (x, y).
    const auto& area = session->layout().bounds();
    return scaleToPoints(image, area.width, area.height);
}

}  // namespace

std::optional<RgbImage> grabMutter(std::chrono::milliseconds limit, std::string& why) {
    return grabMutterHere(limit, why);
}

}  // namespace velm::helper::screencapture
