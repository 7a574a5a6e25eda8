// key: one key with modifiers, named by a key spec.
#include <algorithm>
#include <array>
#include <utility>

#include "commands.h"
#include "keycodes.h"
#include "text.h"

namespace velm::helper {

namespace {

using std::chrono::milliseconds;

// A word allowed before the key in a spec, and the modifier it holds, if any.
struct ModifierWord {
    std::string_view word;
    std::optional<Modifier> modifier;  // nothing: accepted, but holds no key (fn)
};

// Several spellings share one modifier: cmd and command, opt, option and alt, ctrl and control.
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

// The match is exact, so the spec must already be lower-cased, as `cmdKey` does.
const ModifierWord* modifierWord(std::string_view word) {
    for (const auto& entry : MODIFIERS)
        if (entry.word == word) return &entry;
    return nullptr;
}

}  // namespace

// The spec is split on '+', dropping empty pieces. The last piece is the key and every earlier
// piece must be a modifier word. For example, "cmd+shift+t" gives command and shift with key t.
Result<KeyChord> parseKeySpec(std::string_view spec) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const auto plus = spec.find('+');
        if (const auto piece = spec.substr(0, plus); !piece.empty()) pieces.push_back(piece);
        if (plus == std::string_view::npos) break;
        spec.remove_prefix(plus + 1);
    }
    // An empty spec, or one made only of '+', leaves no pieces.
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

    // The desktop opens only after the spec is accepted, so a bad spec ends the process without
    // touching the display.
    const auto desktop = openDesktop(open, "key");
    // Checked before the press, so nothing goes down once a stop signal has arrived.
    stopIfAsked("key");
    desktop->key(chord.code, true, chord.modifiers);
    // A stop signal cuts the wait short; the key still goes up first.
    desktop->wait(milliseconds(20));
    desktop->key(chord.code, false, chord.modifiers);
    stopIfAsked("key");
    note("key ok: " + spec);
}

}  // namespace velm::helper
