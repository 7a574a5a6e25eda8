/*
 * Locates a Debian release's root folder for the tests and builds the bubblewrap prefix that runs
 * programs from it. The constructor records in error_ the first reason a root cannot be used: left
 * out by VELM_RELEASES, missing or unfinished, no root privilege, or no bwrap. The host release
 * returns before any check and keeps dir_ "/". path, which and view then map paths inside the root
 * to host paths and command lines.
 */
#include "release_root.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace velm::test {

namespace {

std::string rootsDir() {
    const char* set = std::getenv("VELM_ROOTS");
    // An unset or empty VELM_ROOTS falls back to the default folder.
    return set && *set ? set : "/var/cache/velm-roots";
}

const char* rootName(Release release) {
    switch (release) {
        case Release::debian13: return "trixie";
        case Release::unstable: return "sid";
        // The host release has no root folder, hence the empty name.
        case Release::debian12: break;
    }
    return "";
}

}  // namespace

std::string releaseName(Release release) {
    switch (release) {
        case Release::debian12: return "Debian12";
        case Release::debian13: return "Debian13";
        case Release::unstable: return "Unstable";
    }
    return "?";
}

ReleaseRoot::ReleaseRoot(Release release) : release_(release), dir_("/") {
    if (host()) return;
    // A run may keep to some releases (the sanitizer builds keep to this machine's).
    const char* only = std::getenv("VELM_RELEASES");
    // A plain substring test: VELM_RELEASES="Debian13,Unstable" keeps Debian13 and Unstable; the
    // host release returned earlier.
    if (only && std::string(only).find(releaseName(release)) == std::string::npos) {
        error_ = releaseName(release) + " is left out of this run (VELM_RELEASES=" + only + ")";
        return;
    }
    const std::string link = rootsDir() + "/" + rootName(release);
    std::error_code ec;
    const auto real = std::filesystem::canonical(link, ec);
    // canonical follows the link and fails when it dangles; .complete marks a root whose making
    // finished.
    if (ec || !std::filesystem::exists(real / ".complete")) {
        error_ = "no " + releaseName(release) + " root at " + link + " (scripts/make-roots.sh makes it)";
        return;
    }
    dir_ = real.string();
    if (geteuid() != 0) error_ = "running the " + releaseName(release) + " root's programs in a view needs root";
    else if (access("/usr/bin/bwrap", X_OK) != 0) error_ = "bwrap is not installed";
}

std::string ReleaseRoot::path(const std::string& inside) const {
    // For a root at /r, "/usr/bin/sway" becomes "/r/usr/bin/sway"; the host's paths stay as they
    // are.
    return host() ? inside : dir_ + inside;
}

std::string ReleaseRoot::which(const std::string& program) const {
    // Checked at the host path of the file but answered with the path inside the root, where the
    // view runs it.
    if (program.starts_with('/')) return access(path(program).c_str(), X_OK) == 0 ? program : "";
    for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/"})
        if (access(path(dir + program).c_str(), X_OK) == 0) return dir + program;
    return {};
}

bool ReleaseRoot::has(const std::string& program) const { return !which(program).empty(); }

std::vector<std::string> ReleaseRoot::view(const std::vector<std::string>& binds) const {
    if (host()) return {};
    // The shared /tmp lets sockets made on either side meet; --die-with-parent ends the view with
    // the test.
    std::vector<std::string> argv = {"/usr/bin/bwrap", "--bind", dir_, "/", "--bind", "/tmp", "/tmp",
                                     "--dev-bind", "/dev", "/dev", "--proc", "/proc", "--ro-bind", "/sys", "/sys",
                                     "--share-net", "--die-with-parent"};
    for (const auto& b : binds) argv.insert(argv.end(), {"--ro-bind", b, b});
    argv.push_back("--");
    return argv;
}

}  // namespace velm::test
