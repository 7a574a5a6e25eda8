/*
 * Runs the detached keeper: a process that opens a compositor connection of its own, offers the
 * given selections through data control and tells its starter whether it holds any. It then keeps
 * answering pastes until nothing is ours or the connection breaks.
 */
#include "desktops/wayland/keeper.h"

#include <sys/prctl.h>

#include "common/detached.h"
#include "desktops/wayland/connection.h"
#include "desktops/wayland/data_control.h"
#include "time_limits.h"

namespace velm::helper::desktops::wayland {

namespace {

using std::chrono::milliseconds;

// How long one wait for the compositor's events lasts before it looks again.
constexpr std::chrono::hours IDLE{1};

void keep(const OfferedSelections& selections, const std::function<void(bool)>& ready) {
    prctl(PR_SET_NAME, KEEPER_NAME);
    auto connection = Connection::open(ANSWER_LIMIT);
    // Each failure reports false through ready before returning.
    if (!connection) return ready(false);
    auto* seat = static_cast<wl_seat*>(connection->bind(wl_seat_interface, 1));
    auto control = DataControl::open(*connection, seat, false);
    if (!control) return ready(false);
    for (const auto& [which, contents] : selections) control->offer(which, contents);
    // The round trip makes sure the compositor has handled every set_selection, so ready(true)
    // means the selections are on offer.
    if (!connection->roundtrip(ANSWER_LIMIT)) return ready(false);
    ready(!control->nothingOffered());
    // Each wait lasts at most IDLE, after which the loop checks again whether the connection
    // broke.
    while (!control->nothingOffered() && !connection->broken())
        connection->dispatchUntil([&] { return control->nothingOffered(); }, Clock::now() + IDLE);
}

}  // namespace

bool startClipboardKeeper(const OfferedSelections& selections) {
    // With nothing to keep, no process is started and the call counts as a success.
    if (selections.empty()) return true;
    return startDetached([&](const std::function<void(bool)>& ready) { keep(selections, ready); }, KEEPER_START_LIMIT);
}

}  // namespace velm::helper::desktops::wayland
