#include "common/read_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/unique_fd.h"

namespace velm {

std::optional<std::string> readFile(const std::string& path, const FileRead& how) {
    if (path.empty()) return std::nullopt;
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (how.followLink ? 0 : O_NOFOLLOW);
    const UniqueFd fd(openat(how.dir, path.c_str(), flags));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0) return std::nullopt;
    if (how.regularOnly && !S_ISREG(st.st_mode)) return std::nullopt;
    // A file that says it is too big is not read at all (a sparse terabyte).
    if (!how.cutAtLimit && st.st_size > 0 && static_cast<std::size_t>(st.st_size) > how.limit) return std::nullopt;
    std::string bytes(how.limit + 1, '\0');
    std::size_t have = 0;
    while (have < bytes.size()) {
        const ssize_t got = read(fd.get(), bytes.data() + have, bytes.size() - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    // Grown since it was looked at, or a file the kernel cannot size.
    if (have > how.limit) {
        if (!how.cutAtLimit) return std::nullopt;
        have = how.limit;
    }
    bytes.resize(have);
    return bytes;
}

}  // namespace velm
