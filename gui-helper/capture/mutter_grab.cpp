#include "mutter_grab.h"

#include <cstdlib>

#include "mutter_session.h"
#include "pipewire_frame.h"
#include "session_user_grab.h"

namespace velm::capture {

namespace {

std::optional<RgbImage> grabMutterHere(std::chrono::milliseconds limit, std::string& why) {
    using helper::gnome::MutterSession;
    // The stream lives as long as the session, so it is held until the frame is in.
    auto session = MutterSession::open(MutterSession::Kind::screenCastOnly, why);
    if (!session) return std::nullopt;
    velm_frame frame{};
    char reason[256];
    if (velm_pipewire_frame(session->stream().node, static_cast<int>(limit.count()), &frame, reason, sizeof reason) != 0) {
        why = reason;
        return std::nullopt;
    }
    RgbImage image;
    image.width = frame.width;
    image.height = frame.height;
    image.rgb.assign(frame.rgb, frame.rgb + static_cast<std::size_t>(frame.width) * frame.height * 3);
    std::free(frame.rgb);
    return image;
}

}  // namespace

std::optional<RgbImage> grabMutter(std::chrono::milliseconds limit, std::string& why) {
    return grabAsSessionUser(grabMutterHere, limit, why);
}

}  // namespace velm::capture
