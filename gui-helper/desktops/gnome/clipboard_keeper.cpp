#include "desktops/gnome/clipboard_keeper.h"

#include <sys/prctl.h>

#include "common/detached.h"
#include "desktops/gnome/mutter_clipboard.h"
#include "time_limits.h"

namespace velm::helper::desktops::gnome {

namespace {


void keep(const SelectionContents& contents, const std::function<void(bool)>& ready) {
    prctl(PR_SET_NAME, KEEPER_NAME);
    std::string why;
    auto session = MutterSession::open(MutterSession::Kind::clipboard, why);
    if (!session) return ready(false);
    auto clipboard = MutterClipboard::enable(*session, contents);
    if (!clipboard) return ready(false);
    ready((*clipboard)->ours());
    holdClipboard(*session, **clipboard);
}

}  // namespace

bool startClipboardKeeper(const SelectionContents& contents) {
    if (contents.empty()) return true;
    return startDetached([&](const std::function<void(bool)>& ready) { keep(contents, ready); }, KEEPER_START_LIMIT);
}

}  // namespace velm::helper::desktops::gnome
