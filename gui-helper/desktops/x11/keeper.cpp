#include "desktops/x11/keeper.h"

#include "common/detached.h"
#include "common/xcb.h"
#include "time_limits.h"

namespace velm::helper::desktops::x11 {

bool startSelectionKeeper(const std::string& display, const std::vector<std::pair<xcb_atom_t, Forms>>& selections) {
    if (selections.empty()) return true;
    return startDetached(
        [&](const std::function<void(bool)>& ready) {
            // A connection of its own: the helper's goes away with the helper.
            // Atoms live as long as the server, so the helper's hold here too.
            const XcbScreen x = connectXcb(display.c_str());
            if (!x.connection) return ready(false);
            SelectionServer server(x.connection.get(), x.screen->root);
            bool all = true;
            for (const auto& [selection, forms] : selections) all = server.own(selection, forms) && all;
            ready(all);
            // Until every selection has been taken by someone else, or the server is gone.
            if (all) server.serve(Clock::time_point::max(), [&] { return server.idle(); });
        },
        KEEPER_START_LIMIT);
}

}  // namespace velm::helper::desktops::x11
