// The Debian releases the desktop tests run on: this machine's own (Debian 12)
// and roots of Debian 13 and unstable made by scripts/make-roots.sh into
// $VELM_ROOTS (default /var/cache/velm-roots)/trixie and /sid. A program of a
// root runs in a bubblewrap view of it that shares /tmp, /dev, /proc, /sys and
// the network with the test, so the helper and the test's clients, run from
// this machine, reach it through sockets under /tmp. VELM_RELEASES (names such
// as "Debian13,Unstable") keeps a run to those of the newer releases.
#pragma once

#include <string>
#include <vector>

namespace velm::test {

enum class Release { debian12, debian13, unstable };

inline constexpr Release RELEASES[] = {Release::debian12, Release::debian13, Release::unstable};

// "Debian12", "Debian13", "Unstable": a word for test names.
std::string releaseName(Release release);

class ReleaseRoot {
public:
    explicit ReleaseRoot(Release release);

    Release release() const { return release_; }
    bool host() const { return release_ == Release::debian12; }
    // Empty when the root can be used; else why not (tests then skip).
    const std::string& error() const { return error_; }
    // The root folder ("/" for this machine's own).
    const std::string& dir() const { return dir_; }
    // Whether `program` (a name such as "sway", or an absolute path) is
    // installed in the root.
    bool has(const std::string& program) const;
    // The path of `program` inside the root (looked up in /usr/bin, /usr/sbin,
    // /bin), or empty.
    std::string which(const std::string& program) const;
    // The command prefix that runs the rest of a command line from the root,
    // with `binds` (host paths) visible at the same paths; nothing on the
    // host's own release. Needs root: the view binds as the caller.
    std::vector<std::string> view(const std::vector<std::string>& binds = {}) const;
    // A file of the root, by its path inside it, as this machine sees it.
    std::string path(const std::string& inside) const;

private:
    Release release_;
    std::string dir_;
    std::string error_;
};

}  // namespace velm::test
