// The keymap a compositor announces: a file and a size, both of the
// compositor's choosing. The text is taken only when the file holds that
// many bytes, and then it is exactly them.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "desktops/wayland/keymap.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    // The first four bytes are the size announced; the rest is the file.
    std::uint32_t announced = 0;
    std::memcpy(&announced, data, 4);
    const std::string file(reinterpret_cast<const char*>(data) + 4, size - 4);
    velm::helper::desktops::wayland::Keymap keymap;
    keymap.fd.reset(memfd_create("fuzz-keymap", MFD_CLOEXEC));
    velm::fuzz::require(keymap.fd && write(keymap.fd.get(), file.data(), file.size()) == static_cast<ssize_t>(file.size()));
    // Mostly small sizes, so both sides of the file's end are met often.
    keymap.size = announced % 4096 == 0 ? announced : announced % 4096;
    const auto text = velm::helper::desktops::wayland::keymapText(keymap);
    if (text) velm::fuzz::require(keymap.size <= file.size() && *text == file.substr(0, keymap.size));
    else velm::fuzz::require(keymap.size == 0 || keymap.size > file.size() || keymap.size > (1U << 20));
    return 0;
}
