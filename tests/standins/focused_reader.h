// A test client that pastes as an application does: it holds the keyboard
// focus with a small window of its own and reads a selection on request,
// the way a toolkit does (large answers in pieces included).
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <optional>
#include <string>

namespace velm::test {

class FocusedReader {
public:
    explicit FocusedReader(const std::string& display);
    ~FocusedReader();
    FocusedReader(const FocusedReader&) = delete;
    FocusedReader& operator=(const FocusedReader&) = delete;

    // The window is mapped and holds the focus.
    bool ok() const { return ok_; }

    struct Answer {
        std::string type;  // the name of the answer's type
        int format = 0;
        std::string bytes;
        friend bool operator==(const Answer&, const Answer&) = default;
    };
    // `selection` converted to `target` ("CLIPBOARD", "image/png"); nothing
    // when the owner refused or did not answer whole within `limit`.
    std::optional<Answer> read(const std::string& selection, const std::string& target,
                               std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    xcb_atom_t atom(const std::string& name);
    std::string name(xcb_atom_t atom);
    xcb_generic_event_t* next(std::chrono::steady_clock::time_point deadline);

    xcb_connection_t* c_ = nullptr;
    xcb_window_t window_ = 0;
    bool ok_ = false;
};

}  // namespace velm::test
