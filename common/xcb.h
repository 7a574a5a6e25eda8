// Small owners for xcb: replies, and a connection with the screen it names.
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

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

// xcb_connect without libxcb's own words: it writes a refusing server's reason
// (such as a missing authorization) straight to standard error, and the
// programs answer in one line of their own. Standard error points at
// /dev/null for the call, so the caller must be single-threaded. With `auth`
// it sends that authorization (none, when empty) instead of looking one up.
xcb_connection_t* connectQuietly(const char* display, int* screen, xcb_auth_info_t* auth = nullptr);

// A working connection to `display` (nullptr: $DISPLAY) and the screen the
// name selects, made quietly; a null connection when there is no such display
// or screen.
struct XcbScreen {
    XcbConnection connection;
    xcb_screen_t* screen = nullptr;
};
XcbScreen connectXcb(const char* display);
// The screen that `display` names on a connection already open to it.
XcbScreen screenOf(XcbConnection connection, const char* display);

}  // namespace velm
