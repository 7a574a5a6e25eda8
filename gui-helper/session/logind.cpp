#include "logind.h"

#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace velm::session {

namespace {

constexpr const char* SEAT = "seat0";

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

// A text value of a session, or "" when logind has none.
template <typename Getter>
std::string text(Getter get, const char* id) {
    char* raw = nullptr;
    if (get(id, &raw) < 0 || !raw) return {};
    return CString(raw).get();
}

bool isGraphical(const std::string& type) { return type == "x11" || type == "wayland"; }

// A user's session on seat0 that is active, of any type.
std::optional<LogindSession> qualifying(const char* id) {
    if (text(sd_session_get_seat, id) != SEAT) return std::nullopt;
    if (text(sd_session_get_class, id) != "user") return std::nullopt;
    if (text(sd_session_get_state, id) != "active") return std::nullopt;
    LogindSession s;
    s.id = id;
    s.type = text(sd_session_get_type, id);
    s.display = text(sd_session_get_display, id);
    s.desktop = text(sd_session_get_desktop, id);
    if (sd_session_get_uid(id, &s.uid) < 0) return std::nullopt;
    return s;
}

}  // namespace

SeatAnswer activeSeatSession() {
    SeatAnswer answer;
    // Without logind's record of seat0 there is nothing to ask.
    if (access("/run/systemd/seats/seat0", F_OK) != 0) return answer;
    answer.seatKnown = true;

    char* rawActive = nullptr;
    if (sd_seat_get_active(SEAT, &rawActive, nullptr) >= 0 && rawActive) {
        const CString active(rawActive);
        answer.session = qualifying(active.get());
    }
    if (!answer.session) {
        char** ids = nullptr;
        const int n = sd_get_sessions(&ids);
        for (int i = 0; i < n && !answer.session; ++i) {
            auto s = qualifying(ids[i]);
            if (s && isGraphical(s->type)) answer.session = std::move(s);
        }
        for (int i = 0; i < n; ++i) std::free(ids[i]);
        std::free(ids);
    }
    if (!answer.session) answer.why = "no active graphical session on seat0";
    return answer;
}

}  // namespace velm::session
