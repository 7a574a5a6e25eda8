/*
 * Builds a bwrap command line that shows a program read-only host system folders plus the test's
 * own files, and runs it through runCaptured. The builder methods only record edits, the host name
 * and network settings, staging put's content in a private TempDir. commandLine turns them into
 * arguments in a fixed order: namespaces, system binds, /proc, /dev, /tmp and the folders leading
 * to the build folder, then opened folders with links to untouched host entries, then the edits,
 * then read-only remounts and velm-sandbox-init with its network options.
 */
#include "sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>

namespace fs = std::filesystem;

namespace velm::test {

namespace {

// Where a host directory that the view replaces stays visible, for the links to its entries.
const std::string HOST_VIEW = "/run/velm-host";

// The host's top-level system folders that the view binds (or links, when they are links).
const std::vector<std::string> ROOTS = {"/usr", "/etc", "/lib", "/lib32", "/lib64", "/libx32", "/bin", "/sbin"};

bool isUnder(const std::string& path, const std::string& dir) {
    // "/" is a special case: every absolute path but "/" itself lies under it, since its only
    // slash is already in the prefix.
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
           (dir == "/" || path[dir.size()] == '/');
}

bool isHostLink(const std::string& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a /bin linking to usr/bin reads as a link; an error
    // leaves a status that answers false.
    return fs::is_symlink(fs::symlink_status(path, ec));
}

bool isHostDir(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(path, ec));
}

bool existsOnHost(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// The path as the view spells it: absolute, lexically normal, a top-level link such as /bin followed.
std::string inView(const std::string& path) {
    // lexically_normal removes "." and ".." without touching the file system.
    fs::path p = fs::path(path).lexically_normal();
    if (!p.is_absolute()) throw std::invalid_argument("sandbox paths are absolute: " + path);
    auto it = p.begin();
    // Only the first component is followed: with /bin linking to usr/bin, "/bin/sh" becomes
    // "/usr/bin/sh"; a relative target is taken from "/".
    if (++it != p.end()) {
        std::string top = "/" + it->string();
        if (std::find(ROOTS.begin(), ROOTS.end(), top) != ROOTS.end() && isHostLink(top)) {
            fs::path target = fs::read_symlink(top);
            fs::path resolved = target.is_absolute() ? target : fs::path("/") / target;
            for (++it; it != p.end(); ++it) resolved /= *it;
            p = resolved.lexically_normal();
        }
    }
    // Trailing slashes go so that "/usr/local/" and "/usr/local" compare equal; "/" stays.
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// The build folder, bound read-only at its own path so that programs find what lies beside them.
std::string buildDir() { return fs::path(binDir()).parent_path().string(); }

// The bound host folder that holds `path`, or "" when the path lies in the view's own tmpfs root.
std::string boundRoot(const std::string& path) {
    // The build folder counts as a root, so edits below it open folders there too; a root counts
    // only as a real host directory, never a link such as /bin.
    std::vector<std::string> roots = ROOTS;
    roots.push_back(buildDir());
    for (const auto& root : roots)
        if ((path == root || isUnder(path, root)) && isHostDir(root)) return root;
    return {};
}

std::string firstComponentBelow(const std::string& path, const std::string& dir) {
    // For "/usr/local/bin/x" below "/usr" this gives "local"; below "/" only the leading slash is
    // skipped.
    std::string rest = path.substr(dir == "/" ? 1 : dir.size() + 1);
    return rest.substr(0, rest.find('/'));
}

std::string bwrapProgram() {
    for (const char* candidate : {"/usr/bin/bwrap", "/usr/local/bin/bwrap", "/bin/bwrap"})
        if (access(candidate, X_OK) == 0) return candidate;
    return {};
}

std::string initProgram() { return binDir() + "/velm-sandbox-init"; }

}  // namespace

std::optional<std::string> Sandbox::unavailableReason() {
    // A function-local static runs the probe once per process, and every later call returns the
    // same answer.
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        if (bwrapProgram().empty()) return "bubblewrap (bwrap) is not installed";
        if (access(initProgram().c_str(), X_OK) != 0) return initProgram() + " is not built";
        Sandbox box;
        // The probe stages a file, an address and a port, so it exercises the tmpfs opening and
        // the init program's network setup, not bwrap alone.
        box.put("/usr/local/bin/velm-sandbox-probe", "").addAddress("100.64.0.1/32").listenTcp(22);
        Launch probe;
        probe.argv = {"/usr/bin/true"};
        Captured r = box.run(probe);
        if (r.exitCode == 0) return std::nullopt;
        std::string why = r.err.substr(0, r.err.find('\n'));
        return "cannot build a bubblewrap sandbox here (root or user namespaces needed): " +
               (why.empty() ? "exit status " + std::to_string(r.exitCode) : why);
    }();
    return reason;
}

Sandbox::Sandbox() : staging_(std::make_unique<TempDir>()) {}
Sandbox::~Sandbox() = default;

Sandbox& Sandbox::put(const std::string& path, const std::string& content, unsigned mode) {
    // put and ownedDir share one counter for the names f0, d1, f2 and so on.
    std::string staged = staging_->write("f" + std::to_string(staged_++), content, mode);
    edits_.push_back({Edit::Bind, inView(path), staged});
    return *this;
}

Sandbox& Sandbox::bind(const std::string& hostPath, const std::string& path, bool writable) {
    edits_.push_back({writable ? Edit::WritableBind : Edit::Bind, inView(path), hostPath});
    return *this;
}

Sandbox& Sandbox::makeDir(const std::string& path) {
    edits_.push_back({Edit::Dir, inView(path), {}});
    return *this;
}

Sandbox& Sandbox::ownedDir(const std::string& path, uid_t owner, unsigned mode) {
    const std::string staged = staging_->path() + "/d" + std::to_string(staged_++);
    fs::create_directory(staged);
    // chown needs root; when it or chmod fails, no edit is recorded and the view keeps what the
    // host has there.
    if (chown(staged.c_str(), owner, owner) != 0 || chmod(staged.c_str(), mode) != 0) return *this;
    edits_.push_back({Edit::WritableBind, inView(path), staged});
    return *this;
}

Sandbox& Sandbox::hide(const std::string& path) {
    edits_.push_back({Edit::Hide, inView(path), {}});
    return *this;
}

Sandbox& Sandbox::hostName(const std::string& name) {
    hostName_ = name;
    return *this;
}

Sandbox& Sandbox::addAddress(const std::string& cidr) {
    addresses_.push_back(cidr);
    return *this;
}

Sandbox& Sandbox::listenTcp(std::uint16_t port) {
    ports_.push_back(port);
    return *this;
}

std::vector<std::string> Sandbox::commandLine(const std::vector<std::string>& argv, const std::string& argv0) const {
    std::vector<std::string> args = {bwrapProgram(), "--die-with-parent", "--new-session", "--unshare-pid",
                                     "--unshare-net", "--unshare-uts",   "--unshare-ipc",  "--hostname",
                                     hostName_};
    auto add = [&args](std::initializer_list<std::string> more) { args.insert(args.end(), more); };

    for (const auto& root : ROOTS) {
        // A host link such as /bin becomes the same link in the view, so paths through it resolve
        // as on the host.
        if (isHostLink(root)) add({"--symlink", fs::read_symlink(root).string(), root});
        else if (isHostDir(root)) add({"--ro-bind", root, root});
    }
    // The folders the view makes on the way are open to all, as on a real
    // system, so that other users than root can run programs in it too.
    std::vector<std::string> made = {"/run"};
    // Each ancestor of the build folder that no bound root supplies is made; inserting after /run
    // puts the shallower ones first, so a build at /tmp/x/build gives /run, /tmp, /tmp/x.
    for (fs::path dir = fs::path(buildDir()).parent_path(); dir != dir.root_path(); dir = dir.parent_path())
        if (boundRoot(dir.string()).empty()) made.insert(made.begin() + 1, dir.string());
    // After the view's /tmp, so a build folder under /tmp keeps its open parents.
    add({"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"});
    for (const auto& dir : made) add({"--perms", "0755", "--dir", dir});
    add({"--ro-bind", buildDir(), buildDir()});

    // The deepest host folder on the way to each edited path becomes a folder of
    // the view's own (a tmpfs with links to its other entries), and so does every
    // folder between two such.
    std::set<std::string> opened;
    for (const auto& edit : edits_) {
        std::string root = boundRoot(edit.path);
        // Edits outside every bound root land on the view's own tmpfs root and open nothing, and
        // hiding what the host lacks needs nothing.
        if (root.empty() || (edit.kind == Edit::Hide && !existsOnHost(edit.path))) continue;
        if (edit.path == root) throw std::invalid_argument("a sandbox cannot replace " + root + " itself");
        std::string deepest = root;
        // Walks down while each folder exists on the host: for "/usr/local/bin/x" with
        // /usr/local/bin present, deepest ends at "/usr/local/bin".
        for (std::string dir = root; dir != edit.path && isHostDir(dir);
             dir += "/" + firstComponentBelow(edit.path, dir)) {
            deepest = dir;
        }
        std::string next = deepest + "/" + firstComponentBelow(edit.path, deepest);
        // The step below deepest must be absent on the host or be the edited path itself; a host
        // file or link there cannot be replaced by a folder.
        if (next != edit.path && existsOnHost(next))
            throw std::runtime_error("sandbox path goes through a host link or file: " + next);
        opened.insert(deepest);
    }
    // Iterates over copies because opened grows; folders between two opened ones join, so /usr and
    // /usr/local/bin add /usr/local.
    for (const auto& outer : std::set<std::string>(opened)) {
        for (const auto& inner : std::set<std::string>(opened)) {
            if (!isUnder(inner, outer)) continue;
            for (std::string dir = outer + "/" + firstComponentBelow(inner, outer); dir != inner;
                 dir += "/" + firstComponentBelow(inner, dir))
                opened.insert(dir);
        }
    }
    std::vector<std::string> outermost;
    for (const auto& dir : opened) {
        // A folder whose parent is opened already lies on that parent's tmpfs, so --dir is enough;
        // an outermost one is first bound under HOST_VIEW, which keeps its host entries reachable
        // for the links, and then covered by a tmpfs.
        bool inner = opened.count(fs::path(dir).parent_path().string()) > 0;
        if (inner) {
            add({"--dir", dir});
        } else {
            add({"--ro-bind", dir, HOST_VIEW + dir, "--tmpfs", dir});
            outermost.push_back(dir);
        }
        std::set<std::string> taken;
        for (const auto& edit : edits_)
            if (isUnder(edit.path, dir)) taken.insert(firstComponentBelow(edit.path, dir));
        for (const auto& entry : fs::directory_iterator(dir)) {
            std::string name = entry.path().filename().string();
            if (!taken.count(name)) add({"--symlink", HOST_VIEW + dir + "/" + name, dir + "/" + name});
        }
    }
    for (const auto& edit : edits_) {
        switch (edit.kind) {
            // Edits follow all opening, in the order they were made, so each lands on the tmpfs
            // folders prepared for it.
            case Edit::Bind: add({"--ro-bind", edit.hostPath, edit.path}); break;
            case Edit::WritableBind: add({"--bind", edit.hostPath, edit.path}); break;
            case Edit::Dir: add({"--dir", edit.path}); break;
            case Edit::Hide: break;
        }
    }
    for (const auto& dir : outermost) add({"--remount-ro", dir});
    // The tmpfs folders and the view's root are remounted read-only only after every edit is in
    // place; the init program follows, and the options after it are its own.
    add({"--remount-ro", "/", initProgram()});

    for (const auto& cidr : addresses_) add({"--addr", cidr});
    for (std::uint16_t port : ports_) add({"--listen", std::to_string(port)});
    if (!argv0.empty()) add({"--argv0", argv0});
    args.push_back("--");
    args.insert(args.end(), argv.begin(), argv.end());
    return args;
}

Captured Sandbox::run(const Launch& launch, const std::string& argv0) const {
    Launch inside = launch;
    // Only argv changes: environment, input and timeout pass through to runCaptured, so the
    // timeout also covers building the view.
    inside.argv = commandLine(launch.argv, argv0);
    return runCaptured(inside);
}

}  // namespace velm::test
