// The clipboard and the primary selection through the data-control protocol,
// which needs no focused surface: reading the current texts, offering our own
// and serving the pastes of them.
#pragma once

#include <wayland-client.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "connection.h"
#include "desktop.h"

namespace velm::wayland {

using helper::Selection;

// The text types offered, most precise first; a reader takes the first it knows.
inline constexpr std::array<const char*, 5> TEXT_TYPES = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain",
                                                          "TEXT", "STRING"};

class DataControl {
public:
    // Nothing when the compositor offers no data-control manager (version 2 or
    // later, for the primary selection) or no seat. Waits for the current
    // selections to be announced.
    static std::unique_ptr<DataControl> open(Connection& connection, wl_seat* seat);
    ~DataControl();
    DataControl(const DataControl&) = delete;
    DataControl& operator=(const DataControl&) = delete;

    // The current text of a selection; nothing when it is empty, offers no
    // text, or its owner does not send it all within `limit`.
    std::optional<std::string> text(Selection which, std::chrono::milliseconds limit);
    // Offers `text` as the selection, or clears it when `text` is nothing.
    void offer(Selection which, const std::optional<std::string>& text);
    // What we offer for a selection that no other program has taken since.
    std::optional<std::string> offered(Selection which) const;
    // Some program has been sent an offered text since the last offer().
    bool served() const;
    // Since the last offer(), another program took a selection from us before
    // anyone had been sent our text.
    bool takenOverUnserved() const;
    // Neither selection is ours any more.
    bool nothingOffered() const;

    struct State;

private:
    explicit DataControl(std::unique_ptr<State> state);
    std::unique_ptr<State> s_;
};

}  // namespace velm::wayland
