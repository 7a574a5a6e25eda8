// type (paste through the selections) and key (one key with modifiers).
#include <array>
#include <utility>

#include "commands.h"
#include "keycodes.h"
#include "text.h"

namespace velm::helper {

namespace {

using std::chrono::milliseconds;

// The same words as in the `key` spec, each mapped to a flag bit. Here fn carries its own bit,
// `FLAG_FN`.
constexpr std::array<std::pair<std::string_view, std::uint32_t>, 9> MODIFIERS = {{
    {"cmd", FLAG_COMMAND},
    {"command", FLAG_COMMAND},
    {"shift", FLAG_SHIFT},
    {"opt", FLAG_OPTION},
    {"option", FLAG_OPTION},
    {"alt", FLAG_OPTION},
    {"ctrl", FLAG_CONTROL},
    {"control", FLAG_CONTROL},
    {"fn", FLAG_FN},
}};

std::optional<std::uint32_t> modifierFlag(std::string_view name) {
    for (const auto& [modifier, flag] : MODIFIERS)
        if (modifier == name) return flag;
    return std::nullopt;
}

}  // namespace

// The string alternative is the failure line. "ctrl+alt+delete" gives `FLAG_CONTROL | FLAG_OPTION`
// with the delete key. A repeated modifier ORs the same bit again, so "shift+shift+a" equals
// "shift+a".
std::variant<KeyChord, std::string> parseKeySpec(std::string_view spec) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const auto plus = spec.find('+');
        if (const auto piece = spec.substr(0, plus); !piece.empty()) pieces.push_back(piece);
        if (plus == std::string_view::npos) break;
        spec.remove_prefix(plus + 1);
    }
    if (pieces.empty()) return std::string("key: empty spec");

    std::uint32_t flags = 0;
    // Every piece but the last must name a modifier.
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
        const auto flag = modifierFlag(pieces[i]);
        if (!flag) return "key: unknown modifier " + std::string(pieces[i]);
        flags |= *flag;
    }
    const auto key = KEYCODES.find(pieces.back());
    if (key == KEYCODES.end()) return "key: unknown key " + std::string(pieces.back());
    return KeyChord{key->second, flags};
}

void cmdKey(const Args& rest, const DesktopOpener& open) {
    if (rest.empty()) die("key: need <spec> e.g. return, cmd+space");
    const std::string spec = lowerCase(rest[0]);
    const auto parsed = parseKeySpec(spec);
    // A failure line ends the process; otherwise the variant holds the chord.
    if (const auto* failure = std::get_if<std::string>(&parsed)) die(*failure);
    const auto chord = std::get<KeyChord>(parsed);

    const auto desktop = openDesktop(open, "key");
    // Press and release carry the same flags, 20 ms apart.
    desktop->key(chord.code, true, chord.flags);
    desktop->wait(milliseconds(20));
    desktop->key(chord.code, false, chord.flags);
    note("key ok: " + spec);
}

// Arguments are joined with single spaces, so "hello" and "world" become "hello world".
void cmdType(const Args& rest, const DesktopOpener& open) {
    std::string joined;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (i > 0) joined += ' ';
        joined += rest[i];
    }
    // The selections carry UTF-8; a stray byte from the command line goes as U+FFFD.
    const std::string text = repairedUtf8(joined);

    const auto desktop = openDesktop(open, "type");
    // From here a stop signal waits until the customer's selections are back.
    deferStopSignals();
    // Both selections are read before they are overwritten, so they can be put back afterwards.
    const auto previousClipboard = desktop->selectionText(Selection::clipboard);
    const auto previousPrimary = desktop->selectionText(Selection::primary);
    // Stop signals are deferred, so one that arrived while reading ends the command here, before
    // any selection has changed.
    if (STOP_SIGNAL) die("type: interrupted by " + signalName(STOP_SIGNAL));
    // Both selections get the text, so the application receives it whichever selection it pastes
    // from.
    desktop->setSelectionText(Selection::clipboard, text);
    desktop->setSelectionText(Selection::primary, text);
    desktop->wait(milliseconds(30));
    bool takenOver = false;
    // A stop signal after the text is set skips the paste, but the selections are still put back
    // below.
    if (!STOP_SIGNAL) {
        desktop->pasteKey(true);
        desktop->wait(milliseconds(30));
        desktop->pasteKey(false);
        desktop->wait(milliseconds(150));
        // A slow application may ask later than that; the previous text goes
        // back only once it has been served.
        desktop->waitForPaste(milliseconds(1000));
        takenOver = desktop->pasteTakenOver();
    }
    // The previous contents go back on every path, including an interrupted one, and are then
    // persisted.
    desktop->setSelectionText(Selection::clipboard, previousClipboard);
    desktop->setSelectionText(Selection::primary, previousPrimary);
    desktop->persistSelections();
    if (STOP_SIGNAL) die("type: interrupted by " + signalName(STOP_SIGNAL));
    if (takenOver) die("type: another program took the clipboard before the paste");
    // The count is of graphemes, not bytes: "é" written as two code points counts as one
    // character.
    note("type ok (paste): " + std::to_string(graphemeCount(text)) + " chars");
}

}  // namespace velm::helper
