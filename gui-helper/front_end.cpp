#include "front_end.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "commands.h"
#include "text.h"

namespace velm::helper {

int STDERR = STDERR_FILENO;

std::optional<std::string> readUtf8File(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    char buf[65536];
    bool ok = true;
    for (;;) {
        const ssize_t got = read(fd, buf, sizeof buf);
        if (got > 0) {
            bytes.append(buf, static_cast<size_t>(got));
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            ok = false;  // a directory lands here (EISDIR)
            break;
        }
    }
    close(fd);
    if (!ok || !isValidUtf8(bytes)) return std::nullopt;
    return bytes;
}

Args splitArgsLines(std::string_view text) {
    Args pieces;
    for (;;) {
        const auto lf = text.find('\n');
        pieces.emplace_back(text.substr(0, lf));
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    if (pieces.back().empty()) pieces.pop_back();
    return pieces;
}

Args resolveArgs(int argc, char* const* argv) {
    Args list;
    for (int i = 1; i < argc; ++i) list.emplace_back(argv[i]);
    if (list.size() < 2 || list[0] != "--args-file") return list;
    const std::string& path = list[1];
    const auto text = readUtf8File(path);
    if (!text) die("cannot read args-file: " + path);
    return splitArgsLines(*text);
}

void note(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

void die(std::string_view message) {
    std::string line(message);
    line += '\n';
    // One write carries the whole line; only a partial write or a signal makes a second.
    std::string_view left = line;
    while (!left.empty()) {
        const ssize_t put = write(STDERR, left.data(), left.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            break;
        }
        left.remove_prefix(static_cast<size_t>(put));
    }
    std::exit(1);
}

std::unique_ptr<Desktop> openDesktop(const DesktopOpener& open, std::string_view command) {
    auto desktop = open();
    if (!desktop) die(std::string(command) + ": cannot open display");
    return desktop;
}

}  // namespace velm::helper
