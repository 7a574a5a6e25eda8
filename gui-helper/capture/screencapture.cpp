// screencapture -x -t png PATH: the screen to a PNG file (the X root window,
// on GNOME Wayland every monitor by way of Mutter's screen cast, on
// KDE Plasma Wayland KWin's picture of the workspace, on other Wayland
// compositors every output through screencopy).
// Exit status 0 on success; otherwise one line on standard error.
//
// Run as root for another user's session, the picture is taken by a child
// that is that user and comes back as PNG through a pipe; root only writes
// it into the file, with the caller's rights.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "as_user.h"
#include "connection.h"
#include "desktop_names.h"
#include "grab.h"
#include "kwin_grab.h"
#include "mutter_grab.h"
#include "png_out.h"
#include "screencopy.h"
#include "session.h"
#include "xcb.h"

namespace {

using velm::capture::RgbImage;
using Deliver = std::function<int(const RgbImage&)>;

int fail(const std::string& line, int status = 1) {
    std::fprintf(stderr, "screencapture: %s\n", line.c_str());
    return status;
}

// Mutter's first frame comes within a few hundred milliseconds; a stalled
// PipeWire must not hold the helper up to its own limit.
constexpr std::chrono::milliseconds FRAME_LIMIT{std::chrono::seconds(10)};
// The whole capture as the customer, finding the session included.
constexpr std::chrono::milliseconds CAPTURE_LIMIT{std::chrono::seconds(30)};
// The largest picture taken from the customer's child: a 16K by 16K layout,
// stored without compression.
constexpr std::size_t PNG_LIMIT = std::size_t{16384} * 16384 * 3 + (std::size_t{1} << 20);

int deliverOrFail(const std::optional<RgbImage>& image, const std::string& why, const Deliver& deliver) {
    if (!image) return fail("cannot capture the screen: " + why);
    return deliver(*image);
}

// Takes the picture of the customer's session, as the customer.
int takePicture(const velm::session::Environment& env, const velm::session::Customer& customer,
                const Deliver& deliver) {
    auto found = velm::session::findSession(env, customer);
    if (!found.session) return fail("cannot open display: " + found.why);
    velm::session::Session& s = *found.session;
    velm::session::applySession(s);

    std::string why;
    if (s.type == velm::session::SessionType::wayland) {
        if (velm::helper::waylandDesktopNamed("GNOME"))
            return deliverOrFail(velm::capture::grabMutter(FRAME_LIMIT, why), why, deliver);
        if (velm::helper::waylandDesktopNamed("KDE"))
            return deliverOrFail(velm::capture::grabKWin(FRAME_LIMIT, why), why, deliver);
        if (auto connection = velm::wayland::Connection::open(FRAME_LIMIT))
            return deliverOrFail(velm::capture::grabOutputs(*connection, why), why, deliver);
    }
    if (s.display.empty()) return fail("cannot open display: the session has no X display");
    velm::XcbScreen x = s.xConnection ? velm::screenOf(std::move(s.xConnection), s.display.c_str())
                                      : velm::connectXcb(s.display.c_str());
    if (!x.connection) return fail("cannot open display");
    // Memory can be shared only with a server on this machine (no host part, or "unix").
    char* host = nullptr;
    int displayNumber = 0;
    const bool local = xcb_parse_display(s.display.c_str(), &host, &displayNumber, nullptr) &&
                       (!host || !*host || std::strcmp(host, "unix") == 0);
    std::free(host);
    const auto image = velm::capture::grabRoot(x.connection.get(), *x.screen, local);
    if (!image) return fail("cannot capture the screen: " + image.error());
    return deliver(*image);
}

// Root's part: the customer's child takes the picture, root writes it.
int captureAsCustomer(const velm::session::Environment& env, const velm::session::Customer& customer,
                      const std::string& path) {
    auto file = velm::capture::beginFile(path);
    if (!file) return fail("cannot write " + path + ": " + file.error());
    auto child = velm::session::CustomerChild::start(customer);
    if (!child) {
        velm::capture::dropFile(*file);
        return fail("cannot act as the session's user " + std::to_string(customer.uid));
    }
    if (child->isChild()) {
        _exit(takePicture(env, customer, [](const RgbImage& image) {
            const velm::Status sent = velm::capture::encodePng(image, STDOUT_FILENO);
            return sent ? 0 : fail("cannot send the picture: " + sent.error());
        }));
    }
    const auto end = child->relay(std::chrono::steady_clock::now() + CAPTURE_LIMIT, {file->fd.get(), PNG_LIMIT, false});
    if (!end || end->signal || end->code != 0 || end->outLost) {
        velm::capture::dropFile(*file);
        // A child that said why has said it.
        if (end && !end->signal && end->code != 0 && end->code != velm::session::CANNOT_BECOME_CUSTOMER)
            return end->code;
        if (end && end->code == velm::session::CANNOT_BECOME_CUSTOMER)
            return fail("cannot act as the session's user " + std::to_string(customer.uid));
        if (end && end->outLost) return fail("cannot write " + path + ": the picture did not arrive whole");
        return fail("cannot capture the screen: the capture as the session's user did not finish");
    }
    if (const velm::Status written = velm::capture::finishFile(*file); !written)
        return fail("cannot write " + path + ": " + written.error());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The one form the helper uses: no sound (there is none anyway), PNG, a path.
    if (argc != 5 || std::strcmp(argv[1], "-x") != 0 || std::strcmp(argv[2], "-t") != 0 ||
        std::strcmp(argv[3], "png") != 0 || argv[4][0] == '\0')
        return fail("usage: screencapture -x -t png PATH", 2);
    const std::string path = argv[4];

    // Who the customer is, from what root can trust; the rest is found as the customer.
    const auto env = velm::session::currentEnvironment();
    const auto who = velm::session::findCustomer(env);
    if (!who.customer) return fail("cannot open display: " + who.why);
    if (geteuid() == 0 && who.customer->uid != 0) return captureAsCustomer(env, *who.customer, path);
    return takePicture(env, *who.customer, [&](const RgbImage& image) {
        const velm::Status written = velm::capture::writePng(image, path);
        return written ? 0 : fail("cannot write " + path + ": " + written.error());
    });
}
