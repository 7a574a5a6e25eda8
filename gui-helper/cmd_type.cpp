// type: the words pasted through the selections, and every form of what the
// customer had in them put back.
#include <algorithm>
#include <optional>
#include <utility>

#include "commands.h"
#include "common/utf8.h"
#include "desktops/selection_types.h"
#include "text.h"

namespace velm::helper {

using std::chrono::milliseconds;

namespace {

using Borrowed = std::vector<std::pair<Selection, SelectionContents>>;

const char* selectionName(Selection which) { return which == Selection::clipboard ? "clipboard" : "primary selection"; }

// What the selection holds now, when that is `text` under its text types: our
// own offer, or a clipboard manager's copy of it. What cannot be read is
// someone else's.
std::optional<SelectionContents> withText(Desktop& desktop, Selection which, const std::string& text) {
    // A copy of our offer is the text a few times over; a larger one is another.
    const std::size_t bound = (std::size_t{1} << 20) + 16 * text.size();
    auto now = desktop.saveSelection(which, bound);
    if (!now || desktops::textOf(*now) != text) return std::nullopt;
    return std::move(*now);
}

// Puts back what the customer had wherever our text still is; a newer copy
// someone made meanwhile is theirs to keep. A manager that copied our offer
// may serve its copy only after that: then theirs goes back again.
void putBack(Desktop& desktop, const Borrowed& borrowed, const std::string& text) {
    for (int round = 0; round <= RESTORE_ROUNDS; ++round) {
        bool restored = false;
        for (const auto& [which, contents] : borrowed) {
            const auto now = withText(desktop, which, text);
            // Not ours, or already back as it was (the customer's held this very text).
            if (!now || (round > 0 && *now == contents)) continue;
            desktop.restoreSelection(which, contents);
            restored = true;
        }
        if (!restored || STOP_SIGNAL) return;
        desktop.wait(RESTORE_SETTLE);
    }
}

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
    Borrowed borrowed;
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
    // A history manager may copy our text and serve its copy in our place:
    // whatever the paste read of it was our text all the same.
    if (outcome == PasteOutcome::takenOver &&
        std::all_of(borrowed.begin(), borrowed.end(), [&](const auto& b) { return withText(*desktop, b.first, text).has_value(); }))
        outcome = PasteOutcome::pasted;
    putBack(*desktop, borrowed, text);
    desktop->persistSelections();
    stopIfAsked("type");
    if (outcome == PasteOutcome::takenOver) die("type: another program took the clipboard before the paste");
    if (outcome == PasteOutcome::unread) die("type: no application pasted the text");
    note("type ok (paste): " + std::to_string(graphemeCount(text)) + " chars");
}

}  // namespace velm::helper
