// Small owners for xcb, and the one way the helper connects to an X display.
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "common/xauth.h"

namespace velm {

struct XcbFree {
    void operator()(void* p) const { std::free(p); }
};
// A reply or event from xcb, freed when dropped.
template <class T>
using XcbReply = std::unique_ptr<T, XcbFree>;

struct XcbDisconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using XcbConnection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

// The number of a display on this machine (":0", ":1.0", "unix:2"); nothing
// for a display reached over the network ("localhost:10.0") or for garbage.
std::optional<int> localDisplayNumber(const std::string& display);

// A working connection to the display `number` of this machine, made on a
// socket that was checked first: the file /tmp/.X11-unix/X<number> (never
// the abstract name, which any user may take), whose server is run by this
// process's user or by root. `cookie` is the authorization sent (none when
// empty). Null when any of it fails. libxcb's own complaints stay off
// standard error; the caller must be single-threaded.
XcbConnection connectLocalX(int number, const std::optional<Cookie>& cookie);

// A connection to a display over the network (ssh -X), as libxcb makes it,
// quietly; null when it does not work.
XcbConnection connectRemoteX(const std::string& display);

// A working connection to `display` (nullptr: $DISPLAY) and the screen the
// name selects: on this machine by connectLocalX with the cookie of
// ownAuthorityFile() (none when it holds none), over the network by
// connectRemoteX. A null connection when there is no such display or screen.
struct XcbScreen {
    XcbConnection connection;
    xcb_screen_t* screen = nullptr;
};
XcbScreen connectXcb(const char* display);
// The screen that `display` names on a connection already open to it.
XcbScreen screenOf(XcbConnection connection, const char* display);

}  // namespace velm
