// The clipboard and the primary selection through data control, which needs
// no focused surface: reading everything a selection holds, offering our own
// contents and serving the pastes of them. Both flavours of the protocol are
// spoken (the staging ext one where the compositor offers it, else the
// wlroots one): their messages are the same.
#pragma once

#include <wayland-client.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "desktops/desktop.h"
#include "desktops/wayland/connection.h"

namespace velm::helper::desktops::wayland {

// What a keeper goes on offering: each selection with every form it holds.
using OfferedSelections = std::vector<std::pair<Selection, SelectionContents>>;

class DataControl {
public:
    // Nothing when the compositor offers no data control (the wlroots one from
    // version 2, for the primary selection) or no seat. Learns the current
    // selections (one round trip): open it once this helper has its turn at
    // the display, so no other helper's selection is taken for the customer's.
    // A keeper, which only offers, passes `learnSelections` false and is
    // spared that round trip.
    static std::unique_ptr<DataControl> open(Connection& connection, wl_seat* seat, bool learnSelections = true);
    ~DataControl();
    DataControl(const DataControl&) = delete;
    DataControl& operator=(const DataControl&) = delete;

    // Everything the selection holds now: every type its owner offers, in its
    // order, at most `budget` bytes in all. An Error (in words for a failure
    // line) when it holds more, or its owner does not send it all within `limit`.
    Result<SelectionContents> save(Selection which, std::size_t budget, std::chrono::milliseconds limit);
    // Offers exactly `contents` as the selection (every type), or clears it
    // when `contents` is empty.
    void offer(Selection which, SelectionContents contents);
    // Offers `text` (textSelection), or clears the selection when it is nothing.
    void offer(Selection which, const std::optional<std::string>& text);
    // What we offer for a selection that no other program has taken since;
    // nothing when that is not ours.
    std::optional<SelectionContents> offered(Selection which) const;
    // Every selection we still offer, with what it holds, for a keeper.
    OfferedSelections offeredSelections() const;
    // Neither selection is ours any more.
    bool nothingOffered() const;

    // The paste key goes down now: from here on a read of what we offer is
    // the paste (a read before it is a clipboard manager's, not a paste).
    void pasteKeyDown();
    // Some program has been sent what we offer since pasteKeyDown().
    bool pasted() const;
    // What became of our offer since pasteKeyDown(): read, another program
    // took the selection before anyone read it, or neither yet.
    PasteOutcome pasteOutcome() const;
    // Waits, answering requests, until pasted(), until no selection is ours
    // any more, until `stopped()` holds, or until `limit` has passed.
    void waitForPaste(std::chrono::milliseconds limit, const std::function<bool()>& stopped);

    struct State;

private:
    explicit DataControl(std::unique_ptr<State> state);
    std::unique_ptr<State> s_;
};

}  // namespace velm::helper::desktops::wayland
