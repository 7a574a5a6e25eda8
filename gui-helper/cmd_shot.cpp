// shot: the screen to a PNG file, by the screencapture program.
#include "commands.h"
#include "common/child.h"
#include "common/utf8.h"

namespace velm::helper {

namespace {

constexpr std::string_view LAUNCH_FAILED = "shot: cannot launch screencapture: ";
constexpr std::string_view CHILD_PREFIX = "screencapture: ";

// The end of what the child writes to standard error: enough for its last
// line, never more, however much it writes.
constexpr std::size_t ERR_KEPT = 4096;

// Why the capture failed, in the child's own words: its last line, without
// its name in front; a child that said nothing gets the usual suspect.
std::string failureReason(std::string_view err) {
    err = velm::lastLine(err);
    if (err.starts_with(CHILD_PREFIX)) err.remove_prefix(CHILD_PREFIX.size());
    return err.empty() ? "Screen Recording permission not granted?" : std::string(err);
}

}  // namespace

void cmdShot(const Args& rest, const ShotSettings& settings) {
    if (rest.empty()) die("shot: missing output path");
    const std::string& path = rest[0];
    // The child would see the path cut at the NUL and write another file.
    if (path.find('\0') != std::string::npos)
        die(std::string(LAUNCH_FAILED) + "the output path contains a NUL character");
    if (settings.beforeLaunch) settings.beforeLaunch();

    ChildOptions options;
    options.out = ChildStream::inherit;
    // Its standard error is ours to read: the reason goes into our one line.
    options.err = ChildStream::capture;
    options.captureLimit = ERR_KEPT;
    options.keepEnd = true;
    options.limit = settings.limit;
    options.grace = settings.grace;
    const auto outcome = runChild({settings.program, "-x", "-t", "png", path}, options);
    if (!outcome) die(std::string(LAUNCH_FAILED) + outcome.error());

    // The exit code, or for a child ended by a signal the signal's number
    // (SIGTERM after the time limit reads 15).
    if (outcome->status != 0)
        die("shot: screencapture exited " + std::to_string(outcome->status) + " (" + failureReason(outcome->err) +
            ")");
    note("shot ok: " + path);
}


}  // namespace velm::helper
