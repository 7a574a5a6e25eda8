#include "common/xauth.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "common/read_file.h"

namespace velm {

namespace {

// Address families of Xauthority entries.
constexpr unsigned FAMILY_LOCAL = 256;
constexpr unsigned FAMILY_WILD = 65535;
// The only method libxcb can send as given.
constexpr std::string_view MIT_COOKIE = "MIT-MAGIC-COOKIE-1";

// Reads one big-endian 16-bit number, or one counted string, off the front.
struct Reader {
    std::string_view rest;
    std::optional<unsigned> number() {
        if (rest.size() < 2) return std::nullopt;
        const unsigned n = (static_cast<unsigned char>(rest[0]) << 8) | static_cast<unsigned char>(rest[1]);
        rest.remove_prefix(2);
        return n;
    }
    std::optional<std::string_view> counted() {
        const auto n = number();
        if (!n || rest.size() < *n) return std::nullopt;
        const std::string_view s = rest.substr(0, *n);
        rest.remove_prefix(*n);
        return s;
    }
};

std::string hostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

}  // namespace

std::optional<std::string> readAuthorityFile(const std::string& path) {
    return readFile(path, {.limit = XAUTHORITY_LIMIT});
}

std::string ownAuthorityFile() {
    if (const char* file = std::getenv("XAUTHORITY"); file && *file) return file;
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.Xauthority";
    return {};
}

std::optional<Cookie> cookieFor(const std::string& contents, int number) {
    const std::string host = hostName();
    const std::string display = std::to_string(number);
    Reader in{contents};
    while (!in.rest.empty()) {
        const auto family = in.number();
        const auto address = in.counted();
        const auto forNumber = in.counted();
        const auto name = in.counted();
        const auto data = in.counted();
        if (!family || !address || !forNumber || !name || !data) return std::nullopt;
        const bool thisHost = *family == FAMILY_WILD || (*family == FAMILY_LOCAL && *address == host);
        const bool thisDisplay = forNumber->empty() || *forNumber == display;
        if (thisHost && thisDisplay && *name == MIT_COOKIE) return Cookie{std::string(*name), std::string(*data)};
    }
    return std::nullopt;
}

}  // namespace velm
