// A process's environment and status as the session finder reads them from
// /proc, both written by the customer: only the session's own variables are
// kept, each exactly as one NAME=VALUE entry of the block gave it; a user is
// a uid that the Uid: line names four times over.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "session/processes.h"

namespace {

using velm::fuzz::require;

bool hasEntry(std::string_view block, const std::string& entry) {
    for (std::size_t at = 0; at <= block.size();) {
        const std::size_t end = std::min(block.find('\0', at), block.size());
        if (block.substr(at, end - at) == entry) return true;
        at = end + 1;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (const auto& [name, value] : velm::helper::session::sessionVariablesIn(bytes)) {
        require(name == "DISPLAY" || name == "XAUTHORITY" || name == "WAYLAND_DISPLAY" || name == "XDG_RUNTIME_DIR" ||
                name == "XDG_SESSION_ID" || name == "DBUS_SESSION_BUS_ADDRESS" || name == "XDG_CURRENT_DESKTOP" ||
                name == "XDG_SESSION_DESKTOP");
        require(hasEntry(bytes, name + "=" + value));
    }
    if (const auto uid = velm::helper::session::soleUidIn(bytes)) {
        const std::string id = std::to_string(*uid);
        require(bytes.find("Uid:") != std::string_view::npos && bytes.find(id) != std::string_view::npos);
        require(*uid != static_cast<uid_t>(-1));
    }
    return 0;
}
