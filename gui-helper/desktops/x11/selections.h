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

#include "common/result.h"
#include "desktops/desktop.h"
#include "time_limits.h"

namespace velm::helper::desktops::x11 {

using Clock = std::chrono::steady_clock;

// One target of a selection as its owner gives it: the target asked for, the
// type and format of the answer, and its bytes (16- and 32-bit items in this
// machine's order, as xcb hands them over).
struct Form {
    xcb_atom_t target = XCB_NONE;
    xcb_atom_t type = XCB_NONE;
    std::uint8_t format = 8;
    std::string bytes;
    friend bool operator==(const Form&, const Form&) = default;
};
using Forms = std::vector<Form>;

// How long an owner may take for each answer (and each piece of a large one),
// and for the whole selection.
struct ReadLimits {
    std::chrono::milliseconds patience = READ_LIMIT;
    std::chrono::milliseconds whole = SELECTION_LIMIT;
};

class SelectionServer {
public:
    // Uses (does not own) `connection`; creates the hidden window on `root`.
    SelectionServer(xcb_connection_t* connection, xcb_window_t root);
    ~SelectionServer();
    SelectionServer(const SelectionServer&) = delete;
    SelectionServer& operator=(const SelectionServer&) = delete;

    xcb_atom_t atom(const char* name);
    std::string atomName(xcb_atom_t atom);
    xcb_atom_t clipboard() const { return clipboard_; }
    xcb_atom_t primary() const { return primary_; }

    // Every target the owner lists (those that only describe or act on the
    // selection left out), each as the owner sends it; empty without an
    // owner. An Error when they hold more than `budget` bytes in all, or the
    // owner does not answer within the limits.
    Result<Forms> readAll(xcb_atom_t selection, std::size_t budget, ReadLimits limits = {});
    // Every target of the selection (readAll) as contents, each named by its
    // target; the forms of every read are kept, so restore() puts any of
    // them back as it came.
    Result<SelectionContents> save(xcb_atom_t selection, std::size_t budget);
    // `contents` as the selection: what save() read of it goes back with the
    // types and formats it came in, anything else as bytes under its target's
    // name; an empty one releases it.
    void restore(xcb_atom_t selection, const SelectionContents& contents);
    // Takes the selection with `text`, offered under every text type with
    // the secret marks (textSelection); false when the server did not give it.
    bool own(xcb_atom_t selection, const std::string& text);
    // Takes the selection with exactly `forms`.
    bool own(xcb_atom_t selection, Forms forms);
    // Gives the selection up if this window still owns it.
    void release(xcb_atom_t selection);
    bool owns(xcb_atom_t selection) const { return owned_.count(selection) != 0; }
    // What this window owns now, by selection.
    std::vector<std::pair<xcb_atom_t, Forms>> ownedForms() const;

    // Handles events until `until` or until `done` holds; false when the
    // connection broke.
    bool serve(Clock::time_point until, const std::function<bool()>& done = {});
    // The windows that have been sent an owned form whole (not just the list
    // of targets) since the last forgetDeliveries(), in order.
    const std::vector<xcb_window_t>& deliveries() const { return deliveries_; }
    // Some owned form has been sent whole since forgetDeliveries(), and no
    // large answer is still going out.
    bool textDelivered() const { return !deliveries_.empty() && transfers_.empty(); }
    // Counts only deliveries from now on (such as those a paste keystroke asks for).
    void forgetDeliveries() { deliveries_.clear(); }
    bool idle() const { return owned_.empty() && transfers_.empty(); }
    bool transferring() const { return !transfers_.empty(); }
    // Whether a large answer to `requestor` is still being handed out.
    bool transferringTo(xcb_window_t requestor) const;

    // Asks a running clipboard manager to keep the CLIPBOARD contents; true
    // when it confirmed within `limit`.
    bool handOverClipboard(std::chrono::milliseconds limit);

private:
    struct Owned {
        Forms forms;
        xcb_timestamp_t since;
    };
    // An INCR transfer to one requestor property.
    struct Transfer {
        xcb_atom_t type;
        std::uint8_t format;
        std::string data;
        std::size_t offset = 0;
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
    // Why a read of another owner stopped short.
    enum class Shortfall { none, refused, tooLarge, noAnswer, tooSlow };

    void handle(const xcb_generic_event_t* event);
    void answer(const xcb_selection_request_event_t& request);
    bool convert(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t target, const Owned& owned);
    void convertMultiple(xcb_window_t requestor, xcb_atom_t property, const Owned& owned);
    void putData(xcb_window_t requestor, xcb_atom_t property, const Form& form);
    void continueTransfer(xcb_window_t requestor, xcb_atom_t property);
    void expireTransfers();
    // The whole property (deleted after, when `remove`), if it holds at most `limit` bytes.
    Shortfall takeProperty(xcb_window_t window, xcb_atom_t property, std::size_t limit, PropertyValue& value,
                           bool remove = true);
    // One target of another owner's selection, within `budget` bytes.
    Shortfall fetch(xcb_atom_t selection, xcb_atom_t target, std::size_t budget, Clock::time_point deadline,
                    std::chrono::milliseconds patience, PropertyValue& out);
    Shortfall readIncr(std::size_t budget, Clock::time_point deadline, std::chrono::milliseconds patience,
                       PropertyValue& value);
    bool takeOwnership(xcb_atom_t selection, Forms forms);
    bool describesTheSelection(xcb_atom_t target) const;
    xcb_timestamp_t serverTime();

    xcb_connection_t* c_;
    xcb_window_t window_ = XCB_NONE;
    xcb_atom_t clipboard_, primary_, utf8_, string_, text_, targets_, timestamp_, multiple_, incr_,
        atomPair_, integer_, manager_, saveTargets_, delete_, insertSelection_, insertProperty_, length_,
        readProperty_, timeProperty_;
    std::size_t chunk_;  // largest property write that needs no INCR

    std::map<xcb_atom_t, Owned> owned_;
    // Every read of save(), as handed out and as the owner gave it: a later
    // look at the selection must not lose how the customer's came.
    std::map<xcb_atom_t, std::vector<std::pair<SelectionContents, Forms>>> saved_;
    std::map<std::pair<xcb_window_t, xcb_atom_t>, Transfer> transfers_;
    std::vector<xcb_window_t> deliveries_;
    std::optional<Notify> notify_;
    std::optional<xcb_timestamp_t> stamp_;
    bool chunkArrived_ = false;
};

// Waits until `fd` can be read or `until` has come, to the nanosecond: a
// command's fixed waits must not each grow by a rounded-up millisecond.
void pollUntil(int fd, Clock::time_point until);

// Latin-1 for the STRING target (unrepresentable characters become '?') and back.
std::string utf8ToLatin1(const std::string& utf8);
std::string latin1ToUtf8(const std::string& latin1);

}  // namespace velm::helper::desktops::x11
