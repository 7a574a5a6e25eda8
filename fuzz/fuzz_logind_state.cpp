// logind's state files of seat0 and its session, as sd-login reads them
// for the session finder: some of their values (the desktop, the display)
// come from the customer's login. They are written into a private /run of
// the fuzzer's own (a mount namespace), and whatever they hold, an active
// session found is session 3, with a uid its file names (in logind's own
// quoting).
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "session/logind.h"

namespace {

void put(const std::string& path, std::string_view text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A /run of our own: the machine's logind records stay untouched.
    if (unshare(geteuid() == 0 ? CLONE_NEWNS : CLONE_NEWNS | CLONE_NEWUSER) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
        std::perror("fuzz_logind_state: cannot make a private /run");
        std::abort();
    }
    for (const char* dir : {"/run/systemd", "/run/systemd/seats", "/run/systemd/sessions"}) mkdir(dir, 0755);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The seat's file, then after a NUL the session's (id 3).
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = bytes.find('\0');
    put("/run/systemd/seats/seat0", bytes.substr(0, nul));
    put("/run/systemd/sessions/3", nul == std::string_view::npos ? std::string_view() : bytes.substr(nul + 1));
    const auto answer = velm::helper::session::activeSeatSession();
    velm::fuzz::require(answer.seatKnown);
    if (answer.session) {
        velm::fuzz::require(answer.session->id == "3");
        // Backslashes quote the next character in these files.
        std::string session(bytes.substr(nul + 1));
        std::erase(session, '\\');
        velm::fuzz::require(session.find("UID=") != std::string::npos &&
                            session.find(std::to_string(answer.session->uid)) != std::string::npos);
    } else {
        velm::fuzz::require(!answer.why.empty());
    }
    return 0;
}
