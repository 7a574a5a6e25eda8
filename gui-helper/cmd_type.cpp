// type: the words pasted through the selections, and every form of what the
// customer had in them put back.
#include <algorithm>
#include <utility>

#include "commands.h"
#include "common/utf8.h"
#include "text.h"

namespace velm::helper {

using std::chrono::milliseconds;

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
