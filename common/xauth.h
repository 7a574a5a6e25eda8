// X authority files: the cookie for one display, read the careful way.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace velm {

// The largest authority file read; real ones hold a few entries of ~50 bytes.
inline constexpr std::size_t XAUTHORITY_LIMIT = 64 * 1024;

// A cookie as the X server wants it: the method's name and its data.
struct Cookie {
    std::string name;  // "MIT-MAGIC-COOKIE-1"
    std::string data;
};

// The contents of the file at `path`, when it is a regular file of at most
// XAUTHORITY_LIMIT bytes; a final symbolic link is not followed, and a FIFO
// or device is never waited on.
std::optional<std::string> readAuthorityFile(const std::string& path);

// The cookie that `contents` (an Xauthority file) holds for the local display
// `number` of this host, as libXau would choose it (an entry for this host
// name or for any host; one for this display number or for any).
std::optional<Cookie> cookieFor(const std::string& contents, int number);

// The file libxcb itself would read for this process: $XAUTHORITY, else
// $HOME/.Xauthority; empty when neither is set.
std::string ownAuthorityFile();

}  // namespace velm
