// The desktop as the helper's commands see it: pointer, keys, selections and
// waits, and how one is opened (DesktopRequest). Each family (x11/, gnome/,
// kde/, wlroots/) implements it; tests use a recorder.
#pragma once

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.h"

namespace velm::helper::desktops {

// The modifiers a key can be pressed with: shift, control, alt/option and
// super/command.
enum class Modifier : std::uint8_t { shift, control, option, command };

// A set of modifiers.
class Modifiers {
public:
    constexpr Modifiers() = default;
    constexpr Modifiers(std::initializer_list<Modifier> list) {
        for (const Modifier m : list) add(m);
    }
    constexpr void add(Modifier m) { bits_ = static_cast<std::uint8_t>(bits_ | bit(m)); }
    constexpr bool has(Modifier m) const { return (bits_ & bit(m)) != 0; }
    constexpr bool empty() const { return bits_ == 0; }
    friend constexpr bool operator==(Modifiers, Modifiers) = default;

private:
    static constexpr std::uint8_t bit(Modifier m) { return static_cast<std::uint8_t>(1U << static_cast<unsigned>(m)); }
    std::uint8_t bits_ = 0;
};

enum class MouseButton { left, right };
enum class Selection { clipboard, primary };

// One form of a selection's contents: the type its owner names it by (a MIME
// type such as "image/png" or "text/plain;charset=utf-8" on Wayland, a target
// such as "UTF8_STRING" or "image/png" on X11) and its bytes.
struct SelectionItem {
    std::string type;
    std::string bytes;
    friend bool operator==(const SelectionItem&, const SelectionItem&) = default;
};
// Every form a selection offered, in its owner's order; empty when it had no
// owner (or an owner that offered nothing).
using SelectionContents = std::vector<SelectionItem>;

// The most `type` borrows of the customer's selections, every form of both
// together. Past it, it leaves them as they are and fails instead.
inline constexpr std::size_t SAVED_SELECTIONS_LIMIT = std::size_t{64} << 20;
// Why a selection past that bound is left alone, in words for a failure line.
inline Error selectionsTooLarge() { return Error{"the selections hold more than 64 MiB"}; }

// What became of the text offered for a paste.
enum class PasteOutcome {
    pasted,     // the application the paste key went to read it after the key went down
    unread,     // no application read it after the paste key went down
    takenOver,  // another program took the selection before the text was read
};

class Desktop {
public:
    virtual ~Desktop() = default;

    // Pointer to (x, y) in global logical desktop coordinates (the
    // compositor's layout, the X root window), origin at the layout's top-left,
    // so that pixel (x, y) of a shot is point (x, y). The implementation
    // rounds, and clamps a point outside every output to the nearest output.
    virtual void movePointer(double x, double y) = 0;
    // One press or release at (x, y).
    virtual void mouseButton(MouseButton button, bool down, double x, double y) = 0;
    // A key by its Linux input event code (a KEYCODES value). `modifiers` are
    // held for it: they go down before the key's press and up after the key's
    // release. A code the desktop cannot send sends nothing.
    virtual void key(std::uint16_t code, bool down, Modifiers modifiers) = 0;
    // The paste keystroke, pressed or released.
    virtual void pasteKey(bool down) = 0;

    // Take the selection with `text` (textSelection: every text type and the
    // marks that keep it out of clipboard histories), or release it when
    // `text` is nothing. Only a read of this offer counts as the paste.
    virtual void setSelectionText(Selection which, const std::optional<std::string>& text) = 0;

    // Whether this desktop has the selection at all; a paste may read one it
    // lacks (GNOME's remote desktop has no PRIMARY).
    virtual bool hasSelection(Selection) { return true; }
    // Everything the selection holds now (our own offer too, as we made it;
    // a reader asked only after what it last heard of the owner, or within one
    // of the waits, sees the newest): every form its owner offers, at most
    // `budget` bytes in all. An Error, in words for a failure line, when it
    // holds more (selectionsTooLarge()) or its owner does not deliver in time
    // ("its owner did not send it within 1 s"): the caller must then leave the
    // selections alone.
    virtual Result<SelectionContents> saveSelection(Selection which, std::size_t budget) = 0;
    // Offers exactly `contents` (every form) as the selection, or releases it
    // when `contents` is empty.
    virtual void restoreSelection(Selection which, const SelectionContents& contents) = 0;
    // Pass at least `d`, answering selection requests meanwhile; ends early
    // once the request's stop flag is set.
    virtual void wait(std::chrono::microseconds d) = 0;
    // Keep answering until a request for the offered text has been answered,
    // or until `limit` has passed, or the stop flag is set.
    virtual void waitForPaste(std::chrono::milliseconds limit) = 0;
    // After waitForPaste: what became of the offered text since the paste key
    // went down. Only a read by the application the key went to counts (a
    // clipboard manager that copies every new selection is no paste).
    virtual PasteOutcome pasteOutcome() = 0;
    // Keep what the selections hold available after this process has exited.
    virtual void persistSelections() = 0;

    // Releases every key and button this process pressed and has not
    // released, and sees them sent. Safe on every path, more than once, and
    // with a broken connection; the front end calls it before any failure exit.
    virtual void releaseAll() = 0;
};

// What a command needs of its desktop: only these are set up.
struct Needs {
    bool pointer = false;
    bool keyboard = false;
    bool clipboard = false;
};
// The needs of `command` ("click", "move", "key", "type").
Needs needsOf(std::string_view command);

// How a desktop is opened, the same for a family linked into the program and
// one loaded as a module (which shares nothing else with it): for which
// command and what it needs; the flag a stop signal sets, at which every wait
// ends early; and how a desktop that fails in the middle of the command ends
// it with one line (the program's die, which releases what the desktop holds
// first).
struct DesktopRequest {
    std::string command;
    Needs needs;
    const volatile std::sig_atomic_t* stop = nullptr;
    std::function<void(const std::string& line)> fail;

    bool stopped() const { return stop != nullptr && *stop != 0; }
    // Ends the command with "<command>: <why>".
    [[noreturn]] void failWith(const std::string& why) const;
};

// How a command reaches its desktop: `prepare` finds the session and makes
// this process its user (it dies with the line that says why it cannot);
// then, once the display's turn has come (display_lock.h), `open` opens the
// desktop for the request, or gives nothing when no display can be reached.
struct DesktopOpener {
    template <class Open>
        requires std::is_invocable_r_v<std::unique_ptr<Desktop>, Open&, const DesktopRequest&>
    DesktopOpener(Open opener, std::function<void()> preparer = {})
        : prepare(std::move(preparer)), open(std::move(opener)) {}
    std::function<void()> prepare;
    std::function<std::unique_ptr<Desktop>(const DesktopRequest&)> open;
};

}  // namespace velm::helper::desktops
