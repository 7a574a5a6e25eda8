// type (paste through the selections) and key (one key with modifiers).
#include <algorithm>
#include <array>
#include <utility>

#include "commands.h"
#include "common/utf8.h"
#include "keycodes.h"
#include "text.h"

namespace velm::helper {

namespace {

using std::chrono::milliseconds;

struct ModifierWord {
    std::string_view word;
    std::optional<Modifier> modifier;  // nothing: accepted, but holds no key (fn)
};

constexpr std::array<ModifierWord, 9> MODIFIERS = {{
    {"cmd", Modifier::command},
    {"command", Modifier::command},
    {"shift", Modifier::shift},
    {"opt", Modifier::option},
    {"option", Modifier::option},
    {"alt", Modifier::option},
    {"ctrl", Modifier::control},
    {"control", Modifier::control},
    {"fn", std::nullopt},
}};

const ModifierWord* modifierWord(std::string_view word) {
    for (const auto& entry : MODIFIERS)
        if (entry.word == word) return &entry;
    return nullptr;
}

}  // namespace

Result<KeyChord> parseKeySpec(std::string_view spec) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const auto plus = spec.find('+');
        if (const auto piece = spec.substr(0, plus); !piece.empty()) pieces.push_back(piece);
        if (plus == std::string_view::npos) break;
        spec.remove_prefix(plus + 1);
    }
    if (pieces.empty()) return Error{"key: empty spec"};

    Modifiers modifiers;
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
        const ModifierWord* word = modifierWord(pieces[i]);
        if (!word) return Error{"key: unknown modifier " + std::string(pieces[i])};
        if (word->modifier) modifiers.add(*word->modifier);
    }
    const auto key = keycodes().find(pieces.back());
    if (key == keycodes().end()) return Error{"key: unknown key " + std::string(pieces.back())};
    return KeyChord{key->second, modifiers};
}

void cmdKey(const Args& rest, const DesktopOpener& open) {
    if (rest.empty()) die("key: need <spec> e.g. return, cmd+space");
    const std::string spec = lowerCase(rest[0]);
    const auto parsed = parseKeySpec(spec);
    if (!parsed) die(parsed.error());
    const KeyChord chord = *parsed;

    const auto desktop = openDesktop(open, "key");
    stopIfAsked("key");
    desktop->key(chord.code, true, chord.modifiers);
    // A stop signal cuts the wait short; the key still goes up first.
    desktop->wait(milliseconds(20));
    desktop->key(chord.code, false, chord.modifiers);
    stopIfAsked("key");
    note("key ok: " + spec);
}

namespace {

const char* selectionName(Selection which) { return which == Selection::clipboard ? "clipboard" : "primary selection"; }

}  // namespace

void cmdType(const Args& rest, const DesktopOpener& open) {
    std::string joined;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (i > 0) joined += ' ';
        joined += rest[i];
    }
    // The selections carry UTF-8; a stray byte from the command line goes as U+FFFD.
    const std::string text = repairedUtf8(joined);

    const auto desktop = openDesktop(open, "type");
    // Everything the customer had in each selection, every form of it; what
    // cannot be kept whole is left untouched, and nothing is pasted.
    std::vector<std::pair<Selection, SelectionContents>> borrowed;
    std::size_t budget = SAVED_SELECTIONS_LIMIT;
    for (const auto which : {Selection::clipboard, Selection::primary}) {
        if (!desktop->hasSelection(which)) continue;
        auto saved = desktop->saveSelection(which, budget);
        if (!saved) die(std::string("type: the ") + selectionName(which) + " was left as it was: " + saved.error());
        for (const auto& item : *saved) budget -= std::min(budget, item.bytes.size());
        borrowed.emplace_back(which, std::move(*saved));
        stopIfAsked("type");
    }
    for (const auto& [which, contents] : borrowed) desktop->setSelectionText(which, text);
    desktop->wait(milliseconds(30));
    PasteOutcome outcome = PasteOutcome::unread;
    if (!STOP_SIGNAL) {
        desktop->pasteKey(true);
        desktop->wait(milliseconds(30));
        desktop->pasteKey(false);
        desktop->wait(milliseconds(150));
        // A slow application may ask later than that; the previous contents
        // go back only once it has been served.
        desktop->waitForPaste(milliseconds(1000));
        outcome = desktop->pasteOutcome();
    }
    for (const auto& [which, contents] : borrowed) desktop->restoreSelection(which, contents);
    desktop->persistSelections();
    stopIfAsked("type");
    if (outcome == PasteOutcome::takenOver) die("type: another program took the clipboard before the paste");
    if (outcome == PasteOutcome::unread) die("type: no application pasted the text");
    note("type ok (paste): " + std::to_string(graphemeCount(text)) + " chars");
}

}  // namespace velm::helper
