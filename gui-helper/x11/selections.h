// The X selections (CLIPBOARD, PRIMARY) as owner and as reader, through one
// hidden window. Events are handled only inside serve() and the calls that
// wait for the server, so requests from other programs are answered while
// this process waits.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velm::helper::x11 {

using Clock = std::chrono::steady_clock;

// The largest text read from another owner; a larger one counts as no text.
inline constexpr std::size_t MAX_TEXT_BYTES = std::size_t{32} << 20;

class SelectionServer {
public:
    // Uses (does not own) `connection`; creates the hidden window on `root`.
    SelectionServer(xcb_connection_t* connection, xcb_window_t root);
    ~SelectionServer();
    SelectionServer(const SelectionServer&) = delete;
    SelectionServer& operator=(const SelectionServer&) = delete;

    xcb_atom_t atom(const char* name);
    xcb_atom_t clipboard() const { return clipboard_; }
    xcb_atom_t primary() const { return primary_; }

    // The owner's text as UTF8_STRING (else STRING); nothing when there is no
    // owner, no text, a text over MAX_TEXT_BYTES, or the whole text has not
    // arrived within `limit`.
    std::optional<std::string> read(xcb_atom_t selection, std::chrono::milliseconds limit);
    // Takes the selection with `text`; false when the server did not give it.
    bool own(xcb_atom_t selection, std::string text);
    // Gives the selection up if this window still owns it.
    void release(xcb_atom_t selection);
    bool owns(xcb_atom_t selection) const { return owned_.count(selection) != 0; }
    // What this window owns now, by selection.
    std::vector<std::pair<xcb_atom_t, std::string>> ownedTexts() const;

    // Handles events until `until` or until `done` holds; false when the
    // connection broke.
    bool serve(Clock::time_point until, const std::function<bool()>& done = {});
    // A request for the owned text (not just its targets) has been answered
    // completely since the last own().
    bool textDelivered() const { return delivered_ && transfers_.empty(); }
    // Counts only deliveries from now on (such as those a paste keystroke asks for).
    void forgetDeliveries() { delivered_ = false; }
    bool idle() const { return owned_.empty() && transfers_.empty(); }
    bool transferring() const { return !transfers_.empty(); }

    // Asks a running clipboard manager to keep the CLIPBOARD text; true when it
    // confirmed within `limit`.
    bool handOverClipboard(std::chrono::milliseconds limit);

private:
    struct Owned {
        std::string text;
        xcb_timestamp_t since;
    };
    // An INCR transfer to one requestor property.
    struct Transfer {
        xcb_atom_t type;
        std::string data;
        std::size_t offset = 0;
        bool finished = false;
        Clock::time_point deadline;
    };
    struct Notify {
        xcb_atom_t selection;
        xcb_atom_t property;
    };
    struct PropertyValue {
        xcb_atom_t type = XCB_NONE;
        std::uint8_t format = 0;
        std::string bytes;
    };

    void handle(const xcb_generic_event_t* event);
    void answer(const xcb_selection_request_event_t& request);
    bool convert(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t target, const Owned& owned);
    void convertMultiple(xcb_window_t requestor, xcb_atom_t property, const Owned& owned);
    void putData(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type, std::string data);
    void continueTransfer(xcb_window_t requestor, xcb_atom_t property);
    void expireTransfers();
    std::optional<PropertyValue> takeProperty(xcb_window_t window, xcb_atom_t property, bool remove);
    std::optional<std::string> readIncr(Clock::time_point deadline);
    xcb_timestamp_t serverTime();

    xcb_connection_t* c_;
    xcb_window_t window_ = XCB_NONE;
    xcb_atom_t clipboard_, primary_, utf8_, string_, text_, targets_, timestamp_, multiple_, incr_,
        atomPair_, integer_, manager_, saveTargets_, readProperty_, timeProperty_;
    std::size_t chunk_;  // largest property write that needs no INCR

    std::map<xcb_atom_t, Owned> owned_;
    std::map<std::pair<xcb_window_t, xcb_atom_t>, Transfer> transfers_;
    bool delivered_ = false;
    std::optional<Notify> notify_;
    std::optional<xcb_timestamp_t> stamp_;
    bool chunkArrived_ = false;
};

// Latin-1 for the STRING target (unrepresentable characters become '?') and back.
std::string utf8ToLatin1(const std::string& utf8);
std::string latin1ToUtf8(const std::string& latin1);

}  // namespace velm::helper::x11
