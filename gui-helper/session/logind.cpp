#include "session/logind.h"

#include <dlfcn.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace velm::helper::session {

namespace {

constexpr const char* SEAT = "seat0";

// sd-login from libsystemd, loaded only when logind is asked: a command on a
// display its caller names never loads it.
struct SdLogin {
    decltype(&sd_seat_get_active) seatGetActive = nullptr;
    decltype(&sd_get_sessions) getSessions = nullptr;
    decltype(&sd_session_get_seat) getSeat = nullptr;
    decltype(&sd_session_get_class) getClass = nullptr;
    decltype(&sd_session_get_state) getState = nullptr;
    decltype(&sd_session_get_type) getType = nullptr;
    decltype(&sd_session_get_display) getDisplay = nullptr;
    decltype(&sd_session_get_desktop) getDesktop = nullptr;
    decltype(&sd_session_get_uid) getUid = nullptr;
};

template <typename F>
void bind(void* library, const char* name, F& function) {
    function = reinterpret_cast<F>(dlsym(library, name));
}

// Nothing when libsystemd or one of its functions is missing.
const SdLogin* sdLogin() {
    static const std::optional<SdLogin> loaded = []() -> std::optional<SdLogin> {
        // Not closed again: cheap to keep, and the functions stay valid.
        void* library = dlopen("libsystemd.so.0", RTLD_LAZY | RTLD_LOCAL);
        if (!library) return std::nullopt;
        SdLogin f;
        bind(library, "sd_seat_get_active", f.seatGetActive);
        bind(library, "sd_get_sessions", f.getSessions);
        bind(library, "sd_session_get_seat", f.getSeat);
        bind(library, "sd_session_get_class", f.getClass);
        bind(library, "sd_session_get_state", f.getState);
        bind(library, "sd_session_get_type", f.getType);
        bind(library, "sd_session_get_display", f.getDisplay);
        bind(library, "sd_session_get_desktop", f.getDesktop);
        bind(library, "sd_session_get_uid", f.getUid);
        if (!f.seatGetActive || !f.getSessions || !f.getSeat || !f.getClass || !f.getState || !f.getType ||
            !f.getDisplay || !f.getDesktop || !f.getUid)
            return std::nullopt;
        return f;
    }();
    return loaded ? &*loaded : nullptr;
}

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
std::optional<LogindSession> qualifying(const SdLogin& sd, const char* id) {
    if (text(sd.getSeat, id) != SEAT) return std::nullopt;
    if (text(sd.getClass, id) != "user") return std::nullopt;
    if (text(sd.getState, id) != "active") return std::nullopt;
    LogindSession s;
    s.id = id;
    s.type = text(sd.getType, id);
    s.display = text(sd.getDisplay, id);
    s.desktop = text(sd.getDesktop, id);
    if (sd.getUid(id, &s.uid) < 0) return std::nullopt;
    return s;
}

}  // namespace

SeatAnswer activeSeatSession() {
    SeatAnswer answer;
    // Without logind's record of seat0 there is nothing to ask.
    if (access("/run/systemd/seats/seat0", F_OK) != 0) return answer;
    answer.seatKnown = true;
    const SdLogin* sd = sdLogin();
    if (!sd) {
        answer.why = "logind's records cannot be read without libsystemd";
        return answer;
    }

    char* rawActive = nullptr;
    if (sd->seatGetActive(SEAT, &rawActive, nullptr) >= 0 && rawActive) {
        const CString active(rawActive);
        answer.session = qualifying(*sd, active.get());
    }
    if (!answer.session) {
        char** ids = nullptr;
        const int n = sd->getSessions(&ids);
        for (int i = 0; i < n && !answer.session; ++i) {
            auto s = qualifying(*sd, ids[i]);
            if (s && isGraphical(s->type)) answer.session = std::move(s);
        }
        for (int i = 0; i < n; ++i) std::free(ids[i]);
        std::free(ids);
    }
    if (!answer.session) answer.why = "no active graphical session on seat0";
    return answer;
}

}  // namespace velm::helper::session
