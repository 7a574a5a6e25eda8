// X authority files, which the customer writes: a cookie found is one the
// file holds, of the one method the helper can send.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/xauth.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string contents(reinterpret_cast<const char*>(data), size);
    for (const int display : {0, 5, 65535}) {
        const auto cookie = velm::cookieFor(contents, display);
        if (!cookie) continue;
        velm::fuzz::require(cookie->name == "MIT-MAGIC-COOKIE-1");
        velm::fuzz::require(contents.find(cookie->data) != std::string::npos);
    }
    // Read back from a file as the finder reads it: the same bytes, or none past the bound.
    const auto read = velm::readAuthorityFile(velm::fuzz::writeScratch(contents));
    velm::fuzz::require(size > velm::XAUTHORITY_LIMIT ? !read : read && *read == contents);
    return 0;
}
